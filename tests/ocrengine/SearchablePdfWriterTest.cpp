// The text layer as PDF readers take it apart: words that recognition read apart stay apart in
// the written file, however close their boxes lie, and each stays within its recognised box.
// JPEG 2000 page images go into the file as they are and draw as their pixels.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <stdlib.h>
#include <tiffio.h>

#include <filesystem>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "JpxTestPage.h"
#include "OcrDocument.h"
#include "PagePlacementTiff.h"
#include "RunProgram.h"
#include "SearchablePdfWriter.h"
#include "TiffPageSource.h"

namespace zelvan::test {
namespace {

namespace fs = std::filesystem;
using zelvan::ocr::TDocumentPage;
using zelvan::ocr::TOcrLine;
using zelvan::ocr::TOcrWord;
using zelvan::ocr::TTiffDocument;

class SearchablePdfWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "writer-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    Folder = name;
  }
  void TearDown() override { fs::remove_all(Folder); }

  // A blank bilevel page of 1200 x 300 pixels at 300 dpi, as the converter writes one.
  std::shared_ptr<TTiffDocument> BlankPage() const {
    const std::string tiff = (Folder / "page.tif").string();
    PIX* pix = pixCreate(1200, 300, 1);
    pixSetResolution(pix, 300, 300);
    const int failed = pixWriteTiff(tiff.c_str(), pix, IFF_TIFF_G4, "w");
    pixDestroy(&pix);
    EXPECT_EQ(failed, 0);
    return TTiffDocument::Load(tiff);
  }

  // A white gray page of width x height pixels at 100 dpi that lies on its page as
  // `placement` says, as the converter writes a scan placed turned or shifted.
  std::shared_ptr<TTiffDocument> PlacedPage(uint32_t width, uint32_t height,
                                            const zelvan::TPagePlacement& placement) const {
    const std::string tiff = (Folder / "placed.tif").string();
    zelvan::RegisterPagePlacementTag();
    TIFF* tif = TIFFOpen(tiff.c_str(), "w");
    EXPECT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 100.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 100.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    EXPECT_TRUE(zelvan::WritePagePlacement(tif, placement));
    std::vector<uint8_t> row(width, 255);
    for (uint32_t y = 0; y < height; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFClose(tif);
    return TTiffDocument::Load(tiff);
  }

  fs::path Folder;
};

struct TFoundWord {
  std::string Text;
  double XMin, XMax;  // points
  double YMin = 0, YMax = 0;
};

std::vector<TFoundWord> BboxWords(const fs::path& pdf) {
  std::string xml;
  EXPECT_EQ(RunProgram({"pdftotext", "-bbox", pdf.string(), "-"}, &xml), 0);
  static const std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::vector<TFoundWord> words;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), word); it != std::sregex_iterator();
       ++it) {
    words.push_back({(*it)[5].str(), std::stod((*it)[1].str()), std::stod((*it)[3].str()),
                     std::stod((*it)[2].str()), std::stod((*it)[4].str())});
  }
  return words;
}

TEST_F(SearchablePdfWriterTest, WordsReadApartStayApartAndOnTheirBoxes) {
  // One line 40 pixels high; the gaps after "Zahlung", "in", "10" and "Tagen" are none, an
  // overlap of 5 pixels, 3 pixels and a normal word space. Boxes this close come from specks and
  // serifs at the word ends; pdftotext -raw joins words less than about 0.15 of the font size
  // apart, so without care the layer reads "Zahlungin10Tagen".
  std::vector<TOcrWord> words;
  for (const auto& [text, left, right] :
       std::vector<std::tuple<std::string, int, int>>{{"Zahlung", 100, 400},
                                                      {"in", 400, 450},
                                                      {"10", 445, 500},
                                                      {"Tagen", 503, 650},
                                                      {"fällig.", 680, 820}}) {
    TOcrWord& word = words.emplace_back();
    word.Text = text;
    word.Box = {left, 100, right, 140};
  }
  TOcrLine line;
  line.Box = {100, 100, 820, 150};
  line.HasBaseline = true;
  line.BaseX1 = 100;
  line.BaseY1 = line.BaseY2 = 140;
  line.BaseX2 = 820;
  line.Words = words;
  TDocumentPage page{BlankPage(), 0, {}};
  page.Text.Recognised = true;
  page.Text.Lines.push_back(line);
  const fs::path pdf = Folder / "out.pdf";
  zelvan::ocr::WriteSearchablePdf(pdf.string(), {page}, {}, true);

  for (const char* mode : {"-raw", "-layout"}) {
    std::string text;
    ASSERT_EQ(RunProgram({"pdftotext", mode, "-enc", "UTF-8", pdf.string(), "-"}, &text), 0);
    text = std::regex_replace(text, std::regex(R"(\s+)"), " ");
    EXPECT_EQ(text.substr(text.find_first_not_of(' ')), "Zahlung in 10 Tagen fällig. ") << mode;
  }

  const std::vector<TFoundWord> found = BboxWords(pdf);
  ASSERT_EQ(found.size(), words.size());
  const double toPoints = 72.0 / 300;
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].Text);
    EXPECT_EQ(found[i].Text, words[i].Text);
    const double left = words[i].Box.Left * toPoints, right = words[i].Box.Right * toPoints;
    EXPECT_GE(found[i].XMin, left - 0.05);
    EXPECT_LE(found[i].XMax, right + 0.05);
    EXPECT_GE(found[i].XMax - found[i].XMin, (right - left) / 3 - 0.05);
  }
  // A word space left as it was keeps both words' boxes whole.
  EXPECT_NEAR(found[3].XMax, 650 * toPoints, 0.05);
  EXPECT_NEAR(found[4].XMin, 680 * toPoints, 0.05);
}

// One level line of words on a 400 x 300 pixel page at 100 dpi.
TOcrLine LevelLine(const std::vector<std::tuple<std::string, int, int>>& words, int top,
                   int bottom) {
  TOcrLine line;
  for (const auto& [text, left, right] : words) {
    TOcrWord& word = line.Words.emplace_back();
    word.Text = text;
    word.Box = {left, top, right, bottom};
  }
  line.Box = {line.Words.front().Box.Left, top, line.Words.back().Box.Right, bottom + 5};
  line.HasBaseline = true;
  line.BaseX1 = line.Box.Left;
  line.BaseX2 = line.Box.Right;
  line.BaseY1 = line.BaseY2 = bottom;
  return line;
}

// A page image placed on its page (a scan kept in its own grid) makes a page of the placement's
// size with the image where the placement puts it; the words follow the image onto the page,
// and a word that lies beyond the page is left out: nobody can see it there.
TEST_F(SearchablePdfWriterTest, WordsOfAPlacedImageLieWhereTheImageLies) {
  // Shifted right by 50 points on a 288 x 216 point page: its right 50 points are cut off.
  TDocumentPage shifted{PlacedPage(400, 300, {288, 216, 288, 0, 0, 216, 50, 0}), 0, {}};
  shifted.Text.Recognised = true;
  shifted.Text.Lines.push_back(LevelLine(
      {{"Sichtbar", 20, 120}, {"hier", 140, 200}, {"abgeschnitten", 330, 395}}, 100, 130));
  // Turned by 3 degrees counter-clockwise about the page's centre.
  TDocumentPage turned{
      PlacedPage(400, 300, {288, 216, 287.605, 15.074, -11.305, 215.704, 5.85, -7.389}), 0, {}};
  turned.Text.Recognised = true;
  turned.Text.Lines.push_back(LevelLine({{"links", 40, 120}, {"rechts", 280, 360}}, 100, 130));
  const fs::path pdf = Folder / "placed.pdf";
  zelvan::ocr::WriteSearchablePdf(pdf.string(), {shifted, turned}, {}, true);

  std::string xml;
  ASSERT_EQ(RunProgram({"pdftotext", "-bbox", pdf.string(), "-"}, &xml), 0);
  EXPECT_NE(xml.find(R"(<page width="288.000000" height="216.000000">)"), std::string::npos);
  const std::vector<TFoundWord> found = BboxWords(pdf);
  ASSERT_EQ(found.size(), 4u);
  // Page 1: pixels are 0.72 points; the image starts 50 points in.
  EXPECT_EQ(found[0].Text, "Sichtbar");
  EXPECT_NEAR(found[0].XMin, 50 + 20 * 0.72, 0.1);
  EXPECT_NEAR(found[0].XMax, 50 + 120 * 0.72, 0.1);
  EXPECT_EQ(found[1].Text, "hier");
  EXPECT_NEAR(found[1].XMin, 50 + 140 * 0.72, 0.1);
  // Page 2: the line rises to the right by tan 3 degrees.
  EXPECT_EQ(found[2].Text, "links");
  EXPECT_EQ(found[3].Text, "rechts");
  const double rise = (found[2].YMax - found[3].YMax) / ((found[3].XMin - found[2].XMin));
  EXPECT_NEAR(rise, std::tan(3 * 3.14159265 / 180), 0.012);
  // Where the image puts the left word's baseline: pixel (40, 130) through the placement, in
  // pdftotext's coordinates (y down from the page's top).
  const double s = 40 / 400.0, t = 1 - 130 / 300.0;
  const double baseY = 216 - (15.074 * s + 215.704 * t - 7.389);
  EXPECT_GT(baseY, found[2].YMin);
  EXPECT_LT(baseY, found[2].YMax);
  EXPECT_LT(found[2].YMax - baseY, 0.35 * (found[2].YMax - found[2].YMin));  // the descent
}

struct TPixFree {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using TOwnedPix = std::unique_ptr<Pix, TPixFree>;

// JPEG 2000 pages, gray and colour, a JP2 file and a bare codestream, go into the PDF as their
// data byte for byte, /JPXDecode in the tags' colour space. MuPDF draws them at their
// resolution as exactly the encoded pixels; poppler smooths any image drawn at its resolution,
// so there each draws as the same pixels stored losslessly do.
TEST_F(SearchablePdfWriterTest, JpegTwoThousandPagesPassThroughAndDrawAsTheirPixels) {
  struct TJpxPage {
    bool Colour;
    TOwnedPix Image;
    std::string Data;
  };
  std::vector<TJpxPage> jpx;
  for (const bool colour : {false, true}) {
    for (const TJpxForm form : {TJpxForm::Jp2, TJpxForm::Codestream}) {
      TJpxPage& page = jpx.emplace_back(TJpxPage{colour, nullptr, {}});
      page.Image.reset(JpxTestImage(colour ? 131 : 120, colour ? 90 : 77, colour));
      pixSetResolution(page.Image.get(), 72, 72);
      page.Data = EncodeJpx(page.Image.get(), form);
    }
  }
  // The JPEG 2000 pages, then the same pixels as uncompressed pages.
  std::vector<TDocumentPage> pages;
  for (size_t i = 0; i < jpx.size(); ++i) {
    const fs::path tiff = Folder / ("jpx" + std::to_string(i) + ".tif");
    WriteJpxTiff(tiff, jpx[i].Data, TagsOf(jpx[i].Image.get(), 72, 72));
    pages.push_back({TTiffDocument::Load(tiff.string()), 0, {}});
    ASSERT_EQ(pages.back().Source->Page(0).Coding, zelvan::ocr::TImageCoding::Jpx);
  }
  for (size_t i = 0; i < jpx.size(); ++i) {
    const fs::path tiff = Folder / ("raw" + std::to_string(i) + ".tif");
    ASSERT_EQ(pixWriteTiff(tiff.c_str(), jpx[i].Image.get(), IFF_TIFF, "w"), 0);
    pages.push_back({TTiffDocument::Load(tiff.string()), 0, {}});
    ASSERT_EQ(pages.back().Source->Page(0).Coding, zelvan::ocr::TImageCoding::Decoded);
  }
  const fs::path pdf = Folder / "jpx.pdf";
  zelvan::ocr::WriteSearchablePdf(pdf.string(), pages, {}, true);
  std::string check;
  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}, &check), 0) << check;

  QPDF doc;
  doc.processFile(pdf.string().c_str());
  const auto written = QPDFPageDocumentHelper(doc).getAllPages();
  ASSERT_EQ(written.size(), 2 * jpx.size());
  for (size_t i = 0; i < jpx.size(); ++i) {
    const TJpxPage& page = jpx[i];
    SCOPED_TRACE("page " + std::to_string(i + 1));
    QPDFObjectHandle object = written[i].getObjectHandle();
    QPDFObjectHandle image = object.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    ASSERT_TRUE(image.isStream());
    QPDFObjectHandle dict = image.getDict();
    EXPECT_EQ(dict.getKey("/Filter").getName(), "/JPXDecode");
    EXPECT_TRUE(dict.getKey("/DecodeParms").isNull());
    EXPECT_EQ(dict.getKey("/ColorSpace").getName(), page.Colour ? "/DeviceRGB" : "/DeviceGray");
    EXPECT_EQ(dict.getKey("/BitsPerComponent").getIntValue(), 8);
    EXPECT_EQ(dict.getKey("/Width").getIntValue(), pixGetWidth(page.Image.get()));
    const auto raw = image.getRawStreamData();
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()) ==
                page.Data)
        << "the data must pass through byte for byte";

    // Page i + 1 drawn at its resolution, by each reader.
    const auto draw = [&](const std::string& reader, size_t index) {
      const std::string number = std::to_string(index + 1);
      const fs::path drawn = Folder / (page.Colour ? "drawn.ppm" : "drawn.pgm");
      std::vector<std::string> command = {
          "mutool", "draw",         "-q",         "-r",  "72", "-c", page.Colour ? "rgb" : "gray",
          "-o",     drawn.string(), pdf.string(), number};
      if (reader == "pdftoppm") {
        command = {"pdftoppm", "-r", "72", "-f", number, "-l", number, "-singlefile"};
        if (!page.Colour) command.push_back("-gray");
        command.insert(command.end(), {pdf.string(), (Folder / "drawn").string()});
      }
      EXPECT_EQ(RunProgram(command), 0);
      TOwnedPix shown(pixRead(drawn.c_str()));
      fs::remove(drawn);
      return shown;
    };
    const auto equal = [](Pix* a, Pix* b) {
      l_int32 same = 0;
      return a != nullptr && b != nullptr && pixEqual(a, b, &same) == 0 && same != 0;
    };
    EXPECT_TRUE(equal(draw("mutool", i).get(), page.Image.get()));
    for (const std::string reader : {"mutool", "pdftoppm"}) {
      EXPECT_TRUE(equal(draw(reader, i).get(), draw(reader, i + jpx.size()).get())) << reader;
    }
  }
}

}  // namespace
}  // namespace zelvan::test
