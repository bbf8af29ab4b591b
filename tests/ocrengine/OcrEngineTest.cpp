// The OCR engine NSOCR.so, driven through its C interface the way the recogniser drives it:
// real Tesseract, real TIFF pages, the PDF checked with qpdf, pdftotext and pdftoppm.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <random>
#include <sstream>
#include <thread>

#include "JpxTestPage.h"
#include "LanguageData.h"
#include "OcrTestSupport.h"
#include "ReadBack.h"
#include "RunProgram.h"

namespace {

namespace fs = std::filesystem;
using namespace zelvan::test;

const std::vector<std::string> kEnglish = {
    "The quick brown fox jumps over the lazy dog.",
    "Searchable documents make scanned pages useful again.",
    "Every page keeps its image under an invisible text layer.",
    "Invoice number 40712 was paid on 14 March."};
const std::vector<std::string> kGerman = {
    "Die Prüfung der Größe erfolgt an der Straße.",
    "Zwölf Boxkämpfer jagen Viktor quer über den Sylter Deich.",
    "Bitte senden Sie die Unterlagen bis Freitag zurück."};
const std::vector<std::string> kColour = {"Quarterly report of the northern warehouse",
                                          "Deliveries rose while returns fell again.",
                                          "Please keep this page for your records."};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The text's non-empty lines in sorted order, one to a line.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\f\r") != std::string::npos) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return Joined(lines);
}

// The names in a folder, in the order the system lists them (a fresh folder lists in order of
// creation on the file systems tests run on; compared as sets where that matters).
std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

// Limits the size of files this process writes (RLIMIT_FSIZE) while it lives; a write beyond
// fails with EFBIG instead of raising SIGXFSZ.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &FSaved);
    FSavedSignal = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = FSaved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &FSaved);
    signal(SIGXFSZ, FSavedSignal);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit FSaved{};
  sighandler_t FSavedSignal = SIG_DFL;
};

struct TWordBox {
  std::string Text;
  double XMin, YMin, XMax, YMax;
};

// Words per page from `pdftotext -bbox`.
std::vector<std::vector<TWordBox>> WordBoxes(const fs::path& pdf, bool raw = false) {
  const std::optional<std::string> html = PdfText(pdf, {.Bbox = true, .Raw = raw});
  EXPECT_TRUE(html) << "pdftotext -bbox failed on " << pdf;
  std::vector<std::vector<TWordBox>> pages;
  std::istringstream in(html.value_or(""));
  std::string line;
  const auto attribute = [](const std::string& text, const std::string& name) {
    const size_t at = text.find(name + "=\"");
    return at == std::string::npos ? 0.0 : std::stod(text.substr(at + name.size() + 2));
  };
  while (std::getline(in, line)) {
    if (line.find("<page ") != std::string::npos) pages.emplace_back();
    const size_t open = line.find("<word ");
    if (open == std::string::npos || pages.empty()) continue;
    const size_t textStart = line.find('>', open) + 1;
    const size_t textEnd = line.find("</word>", textStart);
    pages.back().push_back({line.substr(textStart, textEnd - textStart), attribute(line, "xMin"),
                            attribute(line, "yMin"), attribute(line, "xMax"),
                            attribute(line, "yMax")});
  }
  return pages;
}

// Each word of `found` (a page's text layer) lies on its word in `expected` (the page's printed
// words, in the same frame): of the words that occur once on the page, at least eight in ten
// are found once, each with its left and right ends within `tolerance` points and overlapping
// at least half the printed word's height.
void ExpectWordsAt(const std::vector<TWordBox>& found, const std::vector<TWordBox>& expected,
                   double tolerance) {
  const auto occurrences = [](const std::vector<TWordBox>& list, const std::string& wanted) {
    return std::count_if(list.begin(), list.end(),
                         [&](const TWordBox& w) { return w.Text == wanted; });
  };
  size_t matched = 0;
  size_t unique = 0;
  for (const TWordBox& printed : expected) {
    if (occurrences(expected, printed.Text) != 1) continue;
    ++unique;
    if (occurrences(found, printed.Text) != 1) continue;
    const auto word = std::find_if(found.begin(), found.end(),
                                   [&](const TWordBox& w) { return w.Text == printed.Text; });
    if (word == found.end()) continue;
    ++matched;
    EXPECT_NEAR(word->XMin, printed.XMin, tolerance) << printed.Text;
    EXPECT_NEAR(word->XMax, printed.XMax, tolerance) << printed.Text;
    const double overlap = std::min(word->YMax, printed.YMax) - std::max(word->YMin, printed.YMin);
    EXPECT_GT(overlap, 0.5 * (printed.YMax - printed.YMin)) << printed.Text;
  }
  EXPECT_GE(matched * 10, unique * 8) << "words found at their places";
}

// The words of a skewed page from `pdftotext -bbox -raw`, which cuts each word of a line that
// is not level into pieces that abut: the pieces joined again, each word the box round them.
std::vector<TWordBox> SkewedWordBoxes(const fs::path& pdf) {
  const std::vector<std::vector<TWordBox>> pages = WordBoxes(pdf, true);
  std::vector<TWordBox> words;
  for (const TWordBox& piece : pages.at(0)) {
    if (!words.empty() && std::abs(piece.XMin - words.back().XMax) < 0.5) {
      TWordBox& word = words.back();
      word.Text += piece.Text;
      word.XMax = std::max(word.XMax, piece.XMax);
      word.YMin = std::min(word.YMin, piece.YMin);
      word.YMax = std::max(word.YMax, piece.YMax);
    } else {
      words.push_back(piece);
    }
  }
  return words;
}

// A word's box (points, y down) on a page of `width` by `height` turned by `quarters` clockwise
// quarter turns, in the turned page's frame.
TWordBox TurnBox(const TWordBox& box, int quarters, double width, double height) {
  switch (((quarters % 4) + 4) % 4) {
    case 1:
      return {box.Text, height - box.YMax, box.XMin, height - box.YMin, box.XMax};
    case 2:
      return {box.Text, width - box.XMax, height - box.YMax, width - box.XMin, height - box.YMin};
    case 3:
      return {box.Text, box.YMin, width - box.XMax, box.YMax, width - box.XMin};
    default:
      return box;
  }
}

// Whether a PDF image stream holds page `index` of `tiff` byte for byte: its single strip, a
// JPEG one behind the file's tables as one complete stream.
bool HoldsStrip(QPDFObjectHandle image, const fs::path& tiff, int index) {
  std::string tables;
  const std::string strip = RawStrip(tiff, index, &tables);
  const auto raw = image.getRawStreamData();
  const std::string stream(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
  if (tables.empty()) return !strip.empty() && stream == strip;
  return stream == tables.substr(0, tables.size() - 2) + strip.substr(2);
}

// A page's content stream as written (the engine writes one per page).
std::string PageContent(QPDFObjectHandle page) {
  const auto data = page.getKey("/Contents").getStreamData(qpdf_dl_generalized);
  return {reinterpret_cast<const char*>(data->getBuffer()), data->getSize()};
}

std::string PageText(const fs::path& pdf, int page) {
  const std::optional<std::string> text = PdfText(pdf, {.FirstPage = page, .LastPage = page});
  EXPECT_TRUE(text) << "pdftotext failed on page " << page << " of " << pdf;
  return text.value_or("");
}

// The mean of each colour channel of a page rendered small: catches inverted or miscoloured
// images.
std::vector<double> MeanColour(const fs::path& pdf, int page, const fs::path& scratch) {
  const fs::path prefix = scratch / "mean";
  EXPECT_EQ(RunProgram({"pdftoppm", "-f", std::to_string(page), "-l", std::to_string(page), "-r",
                        "20", "-singlefile", pdf.string(), prefix.string()}),
            0);
  std::ifstream in(prefix.string() + ".ppm", std::ios::binary);
  std::string magic;
  unsigned width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  in.get();
  std::vector<unsigned char> pixels(size_t{width} * height * 3);
  in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  fs::remove(prefix.string() + ".ppm");
  std::vector<double> means(3, 0.0);
  for (size_t i = 0; i < pixels.size(); ++i) means[i % 3] += pixels[i];
  for (double& mean : means) mean /= std::max<double>(1, static_cast<double>(width) * height);
  return means;
}

// Pages rendered once for the whole suite.
struct TSuitePages {
  TScratchFolder Scratch;
  fs::path EnglishPdf, GermanPdf, ColourPdf;
  TRaster English300, German200, Colour300;
};

class OcrEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MissingLanguageData().empty()) return;
    Pages = std::make_unique<TSuitePages>();
    TSuitePages& p = *Pages;
    p.EnglishPdf = p.Scratch / "english.pdf";
    p.GermanPdf = p.Scratch / "german.pdf";
    p.ColourPdf = p.Scratch / "colour.pdf";
    WriteTextPdf(p.EnglishPdf, kEnglish, false);
    WriteTextPdf(p.GermanPdf, kGerman, false);
    WriteTextPdf(p.ColourPdf, kColour, true);
    p.English300 = RenderPdf(p.EnglishPdf, 300, false, p.Scratch.Path());
    p.German200 = RenderPdf(p.GermanPdf, 200, false, p.Scratch.Path());
    p.Colour300 = RenderPdf(p.ColourPdf, 300, true, p.Scratch.Path());
    Api = LoadEngine(ZELVAN_PRODUCT_DIR "/bin/NSOCR.so");
  }
  static void TearDownTestSuite() { Pages.reset(); }

  void SetUp() override {
    if (const std::string missing = MissingLanguageData(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    ASSERT_NE(Api.Engine_InitializeAdvanced, nullptr);
    ASSERT_EQ(Api.Engine_InitializeAdvanced(&Cfg, &Ocr, &Img), 0);
    Initialised = true;
  }
  void TearDown() override {
    if (Initialised) {
      EXPECT_EQ(Api.Engine_Uninitialize(), 0);
    }
  }

  // The steps that prepare a page's recognition image and clean its reading, every one given:
  // the tests hold whatever the engine's defaults are.
  struct TPreparation {
    const char16_t* ColourToGray = u"off";
    const char16_t* Despeckle = u"off";
    const char16_t* Threshold = u"otsu";
    const char16_t* TextHeight = u"0";
    const char16_t* Deskew = u"off";
    const char16_t* Orientation = u"off";
    const char16_t* RotatePages = u"off";
    const char16_t* DropSpecks = u"off";
  };
  void Prepare(const TPreparation& preparation) {
    const std::pair<const char16_t*, const char16_t*> options[] = {
        {u"Recognition/ColourToGray", preparation.ColourToGray},
        {u"Recognition/Despeckle", preparation.Despeckle},
        {u"Recognition/Threshold", preparation.Threshold},
        {u"Recognition/TextHeight", preparation.TextHeight},
        {u"Recognition/Deskew", preparation.Deskew},
        {u"Recognition/Orientation", preparation.Orientation},
        {u"Recognition/RotatePages", preparation.RotatePages},
        {u"Recognition/DropSpecks", preparation.DropSpecks}};
    for (const auto& [option, value] : options) {
      EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, option, value), 0);
    }
  }

  // Recognises every page of `tiff` with these settings into the PDF `name` in the scratch
  // folder; an empty path when that failed.
  fs::path RecogniseToPdf(const fs::path& tiff, const TPreparation& preparation,
                          const std::string& name) {
    Prepare(preparation);
    const HSVR svr = NewWriter();
    const fs::path pdf = Scratch / name;
    const bool done = Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()) == 0 &&
                      RecogniseAll(svr) == 0 &&
                      Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()) == 0;
    EXPECT_TRUE(done) << name << ": " << LastErrorText(Api);
    EXPECT_EQ(Api.Svr_Destroy(svr), 0);
    return done ? pdf : fs::path();
  }

  HSVR NewWriter() {
    HSVR svr = 0;
    EXPECT_EQ(Api.Svr_Create(Cfg, NSOCR_SVR_FORMAT_PDF, &svr), 0);
    EXPECT_EQ(Api.Svr_NewDocument(svr), 0);
    return svr;
  }

  // A writer holding one recognised page of English text, ready to be saved.
  HSVR RecognisedEnglishPage() {
    const fs::path tiff = Scratch / "one.tif";
    WriteTiff(tiff, {{&Pages->English300, TPageCoding::Group4, 300}});
    const HSVR svr = NewWriter();
    EXPECT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
    EXPECT_EQ(RecogniseAll(svr), 0);
    return svr;
  }

  // Loads eight pages of text and starts recognising them in the background: long enough to
  // be stopped on the way. Returns the writer the pages go to.
  HSVR StartLongRun() {
    const fs::path tiff = Scratch / "long.tif";
    std::vector<TTiffPageLayout> layouts(8, {&Pages->English300, TPageCoding::Group4, 300});
    WriteTiff(tiff, layouts);
    const HSVR svr = NewWriter();
    EXPECT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
    EXPECT_EQ(Api.Ocr_ProcessPages(Img, svr, 0, -1, 0, 0x101), 0);
    return svr;
  }

  // Starts background recognition of all pages and polls it to its end like the job does;
  // returns the final status and records the progress answers.
  int32_t RecogniseAll(HSVR svr, std::vector<int32_t>* progress = nullptr) {
    const int32_t started = Api.Ocr_ProcessPages(Img, svr, 0, -1, 0, 0x101);
    if (started != 0) return started;
    int32_t status = 0;
    while ((status = Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_STATUS)) ==
           NSOCR_ERROR_OPERATION_RUNNING) {
      const int32_t value = Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS);
      if (progress != nullptr && (progress->empty() || progress->back() != value)) {
        progress->push_back(value);
      }
    }
    if (progress != nullptr) {
      progress->push_back(Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS));
    }
    return status;
  }

  static inline std::unique_ptr<TSuitePages> Pages;
  static inline TEngineApi Api;
  TScratchFolder Scratch;
  HCFG Cfg = 0;
  HOCR Ocr = 0;
  HIMG Img = 0;
  bool Initialised = false;
};

TEST_F(OcrEngineTest, WritesSearchablePdfOfMixedPages) {
  TSuitePages& p = *Pages;
  const fs::path tiff = Scratch / "mixed.tif";
  // Group 4 and JPEG pass through; the striped raw page must be decoded and stored losslessly.
  WriteTiff(tiff, {{&p.English300, TPageCoding::Group4, 300},
                   {&p.German200, TPageCoding::JpegGray, 200},
                   {&p.Colour300, TPageCoding::JpegColour, 300},
                   {&p.English300, TPageCoding::RawStrips, 300},
                   {&p.Colour300, TPageCoding::JpegRgb, 300}});
  const std::vector<const std::vector<std::string>*> texts = {&kEnglish, &kGerman, &kColour,
                                                              &kEnglish, &kColour};
  const std::vector<fs::path> sources = {p.EnglishPdf, p.GermanPdf, p.ColourPdf, p.EnglishPdf,
                                         p.ColourPdf};
  const std::vector<const TRaster*> rasters = {&p.English300, &p.German200, &p.Colour300,
                                               &p.English300, &p.Colour300};
  const std::vector<int> dpis = {300, 200, 300, 300, 300};
  const std::vector<size_t> passedThrough = {0, 1, 2, 4};

  const HSVR svr = NewWriter();
  EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Saver/PDF/ImageLayer", u"1"), 0);
  EXPECT_EQ(Api.Svr_SetDocumentInfo(svr, 3, u"Kestrums ZELVAN"), 0);
  EXPECT_EQ(Api.Svr_SetDocumentInfo(svr, 1, u"Kestrum Software"), 0);
  EXPECT_EQ(Api.Svr_SetDocumentInfo(svr, 4, Wide("Größe www.example.com").c_str()), 0);
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  std::vector<int32_t> progress;
  ASSERT_EQ(RecogniseAll(svr, &progress), 0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GE(progress.front(), 0);
  EXPECT_EQ(progress.back(), 100);
  const fs::path pdf = Scratch / "mixed.pdf";
  ASSERT_EQ(Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()), 0);
  EXPECT_EQ(Api.Svr_Destroy(svr), 0);

  std::string check;
  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}, &check), 0) << check;
  EXPECT_LE(fs::file_size(pdf), fs::file_size(tiff) + 5 * 8 * 1024 + 16 * 1024)
      << "the page images must go in as they are";

  QPDF doc;
  doc.processFile(pdf.string().c_str());
  QPDFObjectHandle info = doc.getTrailer().getKey("/Info");
  EXPECT_EQ(info.getKey("/Creator").getUTF8Value(), "Kestrums ZELVAN");
  EXPECT_EQ(info.getKey("/Author").getUTF8Value(), "Kestrum Software");
  EXPECT_EQ(info.getKey("/Subject").getUTF8Value(), "Größe www.example.com");
  EXPECT_TRUE(info.getKey("/Producer").isString());

  const auto pages = QPDFPageDocumentHelper(doc).getAllPages();
  ASSERT_EQ(pages.size(), sources.size());
  const std::vector<std::string> filters = {"/CCITTFaxDecode", "/DCTDecode", "/DCTDecode",
                                            "/FlateDecode", "/DCTDecode"};
  const auto words = WordBoxes(pdf);
  ASSERT_EQ(words.size(), sources.size());
  std::vector<std::vector<TWordBox>> sourceWords;
  for (const fs::path& source : sources) sourceWords.push_back(WordBoxes(source).at(0));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const int pageNumber = static_cast<int>(i) + 1;
    QPDFObjectHandle page = pages[i].getObjectHandle();
    // Physical size: pixels / dpi, in points.
    QPDFObjectHandle box = page.getKey("/MediaBox");
    EXPECT_NEAR(box.getArrayItem(2).getNumericValue(), rasters[i]->Width * 72.0 / dpis[i], 0.01);
    EXPECT_NEAR(box.getArrayItem(3).getNumericValue(), rasters[i]->Height * 72.0 / dpis[i], 0.01);

    QPDFObjectHandle image = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    ASSERT_TRUE(image.isStream());
    EXPECT_EQ(image.getDict().getKey("/Filter").getName(), filters[i]);
    if (std::find(passedThrough.begin(), passedThrough.end(), i) != passedThrough.end()) {
      std::string tables;
      const std::string strip = RawStrip(tiff, static_cast<int>(i), &tables);
      const auto raw = image.getRawStreamData();
      const std::string stream(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
      if (tables.empty() || i == 0) {
        EXPECT_TRUE(stream == strip) << "the strip must be passed through byte for byte";
      } else {
        // An abbreviated JPEG strip goes in behind the file's tables as one complete stream.
        EXPECT_TRUE(stream == tables.substr(0, tables.size() - 2) + strip.substr(2));
      }
    }

    // Not inverted, colours kept: the page looks like its source.
    const auto colour = MeanColour(pdf, pageNumber, Scratch.Path());
    const auto sourceColour = MeanColour(sources[i], 1, Scratch.Path());
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(colour[c], sourceColour[c], 4.0) << "channel " << c;

    // The text layer reads back as the text of the page.
    const std::string text = PageText(pdf, pageNumber);
    EXPECT_LT(CharacterErrorRate(Joined(*texts[i]), text), 0.05) << text;

    // Each word of the text layer lies where the word is on the page.
    ExpectWordsAt(words[i], sourceWords[i], 3.0);
  }
}

// The colours of a palette page of `bits` bits an index, and which one each pixel has.
std::array<uint8_t, 3> PaletteColour(int bits, int i) {
  return {static_cast<uint8_t>((i * 53 + bits) % 256), static_cast<uint8_t>(255 - i),
          static_cast<uint8_t>((i * 7) % 256)};
}
int PaletteIndex(int bits, uint32_t x, uint32_t y) {
  return static_cast<int>((x / 3 + y / 4 + (x / 17) * (y / 13)) % (1u << bits));
}

// Palette pages as the converter writes them, written by libtiff itself: one Deflate strip, no
// predictor, 1, 2, 4 and 8 bits an index, rows that end inside a byte.
void WritePaletteTiff(const fs::path& tiff, uint32_t width, uint32_t height, int dpi) {
  TIFF* tif = TIFFOpen(tiff.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  for (const int bits : {1, 2, 4, 8}) {
    const size_t entries = size_t{1} << bits;
    std::vector<uint16_t> map(3 * entries);
    for (size_t i = 0; i < entries; ++i)
      for (size_t c = 0; c < 3; ++c)
        map[c * entries + i] =
            static_cast<uint16_t>(PaletteColour(bits, static_cast<int>(i))[c] * 257);
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> row((width * static_cast<uint32_t>(bits) + 7) / 8);
    for (uint32_t y = 0; y < height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      for (uint32_t x = 0; x < width; ++x) {
        const auto bit = x * static_cast<uint32_t>(bits);
        row[bit / 8] = static_cast<uint8_t>(
            row[bit / 8] | (PaletteIndex(bits, x, y) << (8 - bits - static_cast<int>(bit % 8))));
      }
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tif), 1);
  }
  TIFFClose(tif);
}

// A palette page goes into the PDF as its Deflate strip byte for byte, an /Indexed image of its
// colours, and the PDF's page draws exactly the page's pixels.
TEST_F(OcrEngineTest, PalettePagesPassThroughAsIndexedImages) {
  const fs::path tiff = Scratch / "palette.tif";
  constexpr uint32_t kWidth = 301, kHeight = 150;
  WritePaletteTiff(tiff, kWidth, kHeight, 72);
  const fs::path pdf = RecogniseToPdf(tiff, {}, "palette.pdf");
  ASSERT_FALSE(pdf.empty());
  std::string check;
  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}, &check), 0) << check;

  QPDF doc;
  doc.processFile(pdf.string().c_str());
  const auto pages = QPDFPageDocumentHelper(doc).getAllPages();
  ASSERT_EQ(pages.size(), 4u);
  const int bitsOf[] = {1, 2, 4, 8};
  for (size_t i = 0; i < pages.size(); ++i) {
    const int bits = bitsOf[i];
    SCOPED_TRACE(std::to_string(bits) + " bits");
    QPDFObjectHandle page = pages[i].getObjectHandle();
    QPDFObjectHandle image = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    ASSERT_TRUE(image.isStream());
    QPDFObjectHandle dict = image.getDict();
    EXPECT_EQ(dict.getKey("/Filter").getName(), "/FlateDecode");
    EXPECT_TRUE(dict.getKey("/DecodeParms").isNull());
    EXPECT_EQ(dict.getKey("/BitsPerComponent").getIntValue(), bits);
    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    ASSERT_TRUE(space.isArray());
    ASSERT_EQ(space.getArrayNItems(), 4);
    EXPECT_EQ(space.getArrayItem(0).getName(), "/Indexed");
    EXPECT_EQ(space.getArrayItem(1).getName(), "/DeviceRGB");
    EXPECT_EQ(space.getArrayItem(2).getIntValue(), (1 << bits) - 1);
    std::string lookup;
    for (int c = 0; c < 1 << bits; ++c)
      for (uint8_t value : PaletteColour(bits, c)) lookup += static_cast<char>(value);
    EXPECT_TRUE(space.getArrayItem(3).getStringValue() == lookup);
    const auto raw = image.getRawStreamData();
    const std::string stream(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
    EXPECT_TRUE(stream == RawStrip(tiff, static_cast<int>(i), nullptr))
        << "the strip must be passed through byte for byte";

    // Drawn at the page's resolution, the page shows the page image's very pixels.
    const fs::path drawn = Scratch / "drawn.ppm";
    ASSERT_EQ(RunProgram({"mutool", "draw", "-q", "-r", "72", "-c", "rgb", "-o", drawn.string(),
                          pdf.string(), std::to_string(i + 1)}),
              0);
    std::ifstream in(drawn, std::ios::binary);
    std::string magic;
    uint32_t width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    std::vector<char> samples(size_t{width} * height * 3);
    in.read(samples.data(), static_cast<std::streamsize>(samples.size()));
    ASSERT_TRUE(in);
    size_t differing = 0;
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        const auto colour = PaletteColour(bits, PaletteIndex(bits, x, y));
        for (size_t c = 0; c < 3; ++c)
          if (static_cast<uint8_t>(samples[(size_t{y} * kWidth + x) * 3 + c]) != colour[c])
            ++differing;
      }
    EXPECT_EQ(differing, 0u);
  }
}

// JPEG 2000 scans (a gray JP2 file at 200 dpi, a colour codestream at 300 dpi) are read as
// any scan and go into the PDF as their data, byte for byte.
TEST_F(OcrEngineTest, JpegTwoThousandPagesAreReadAndPassThrough) {
  struct TPixFree {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
  };
  const auto pixOf = [](const TRaster& raster) {
    std::unique_ptr<Pix, TPixFree> pix(pixCreate(static_cast<int>(raster.Width),
                                                 static_cast<int>(raster.Height),
                                                 raster.Channels == 1 ? 8 : 32));
    const auto wpl = static_cast<size_t>(pixGetWpl(pix.get()));
    for (uint32_t y = 0; y < raster.Height; ++y) {
      l_uint32* line = pixGetData(pix.get()) + y * wpl;
      for (uint32_t x = 0; x < raster.Width; ++x) {
        const uint8_t* sample =
            &raster.Pixels[(size_t{y} * raster.Width + x) * static_cast<size_t>(raster.Channels)];
        if (raster.Channels == 1) {
          SET_DATA_BYTE(line, x, sample[0]);
        } else {
          composeRGBPixel(sample[0], sample[1], sample[2], &line[x]);
        }
      }
    }
    return pix;
  };
  const auto gray = pixOf(Pages->German200);
  const auto colour = pixOf(Pages->Colour300);
  const std::string data[] = {EncodeJpx(gray.get(), TJpxForm::Jp2),
                              EncodeJpx(colour.get(), TJpxForm::Codestream)};
  const std::vector<std::string> expected[] = {kGerman, kColour};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    const fs::path tiff = Scratch / "jpx.tif";
    WriteJpxTiff(tiff, data[i],
                 i == 0 ? TagsOf(gray.get(), 200, 200) : TagsOf(colour.get(), 300, 300));
    const fs::path pdf = RecogniseToPdf(tiff, {}, "jpx" + std::to_string(i) + ".pdf");
    ASSERT_FALSE(pdf.empty());
    EXPECT_LT(CharacterErrorRate(Joined(expected[i]), PageText(pdf, 1)), 0.03);
    QPDF doc;
    doc.processFile(pdf.string().c_str());
    QPDFObjectHandle page = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
    QPDFObjectHandle image = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    ASSERT_TRUE(image.isStream());
    EXPECT_EQ(image.getDict().getKey("/Filter").getName(), "/JPXDecode");
    const auto raw = image.getRawStreamData();
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()) ==
                data[i])
        << "the data must pass through byte for byte";
  }
}

// A JPEG 2000 page whose data is cut short keeps its data in the PDF, for readers to show what
// there is, but gets no text; the run reports the page.
TEST_F(OcrEngineTest, JpegTwoThousandPageCutShortKeepsItsDataWithoutText) {
  struct TPixFree {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
  };
  const std::unique_ptr<Pix, TPixFree> image(JpxTestImage(400, 300, false));
  const std::string data = EncodeJpx(image.get(), TJpxForm::Codestream);
  const std::string cut = data.substr(0, data.size() / 2);
  const fs::path tiff = Scratch / "cut.tif";
  WriteJpxTiff(tiff, cut, TagsOf(image.get(), 100, 100));
  const HSVR svr = NewWriter();
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  EXPECT_EQ(RecogniseAll(svr), NSOCR_ERROR_RECOGNITION);
  EXPECT_EQ(LastErrorText(Api).rfind("page 1 could not be read: ", 0), 0u) << LastErrorText(Api);
  const fs::path pdf = Scratch / "cut.pdf";
  ASSERT_EQ(Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()), 0);
  EXPECT_EQ(Api.Svr_Destroy(svr), 0);
  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}), 0);
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  QPDFObjectHandle page = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
  QPDFObjectHandle stream = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
  ASSERT_TRUE(stream.isStream());
  EXPECT_EQ(stream.getDict().getKey("/Filter").getName(), "/JPXDecode");
  const auto raw = stream.getRawStreamData();
  EXPECT_TRUE(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()) == cut);
  EXPECT_EQ(CharacterErrorRate("", PageText(pdf, 1)), 0.0);
}

TEST_F(OcrEngineTest, ImageLayerOffGivesTextOnlyPagesAndMissingResolutionIs300) {
  const fs::path tiff = Scratch / "one.tif";
  WriteTiff(tiff, {{&Pages->English300, TPageCoding::Group4, 0}});  // no resolution: 300 dpi
  const HSVR svr = NewWriter();
  EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Saver/PDF/ImageLayer", u"0"), 0);
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  ASSERT_EQ(RecogniseAll(svr), 0);
  const fs::path pdf = Scratch / "text-only.pdf";
  ASSERT_EQ(Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()), 0);

  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}), 0);
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  auto pages = QPDFPageDocumentHelper(doc).getAllPages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_FALSE(pages[0].getObjectHandle().getKey("/Resources").hasKey("/XObject"));
  QPDFObjectHandle box = pages[0].getObjectHandle().getKey("/MediaBox");
  EXPECT_NEAR(box.getArrayItem(2).getNumericValue(), Pages->English300.Width * 72.0 / 300, 0.01);
  EXPECT_LT(CharacterErrorRate(Joined(kEnglish), PageText(pdf, 1)), 0.05);
}

// A cancelled run is over at once, even while its workers are in the middle of a page (layout
// analysis does not listen for a cancel): its status is final with the cancel, nothing of it
// reaches the document, and the image takes a new run right away while those workers end
// their pages on their own.
TEST_F(OcrEngineTest, CancelEndsTheRunAtOnceWithoutAddingPages) {
  const HSVR svr = StartLongRun();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_STATUS),
            NSOCR_ERROR_OPERATION_RUNNING);
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_CANCEL), 0);
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_STATUS), NSOCR_ERROR_CANCELLED);
  EXPECT_LT(Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS), 100)
      << "the pages after the cancel were not recognised";
  const fs::path pdf = Scratch / "cancelled.pdf";
  EXPECT_EQ(Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()), NSOCR_ERROR_NO_PAGES);
  EXPECT_FALSE(fs::exists(pdf));
  // The image is free for a new run, whose one page is all the document then holds.
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, svr, 0, 0, 0, 0), 0);
  EXPECT_EQ(Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()), 0);
  QPDF saved;
  saved.processFile(pdf.string().c_str());
  EXPECT_EQ(QPDFPageDocumentHelper(saved).getAllPages().size(), 1u);
}

// The progress answers follow the work, not only the finished pages: they move while the
// first pages are recognised, never go back, take many more values than there are pages and
// reach 100 only with the end of the run.
TEST_F(OcrEngineTest, ProgressMovesWithinPagesNeverGoesBackAndEndsAt100) {
  const HSVR svr = StartLongRun();
  ASSERT_FALSE(HasFailure());
  constexpr int kPages = 8;  // StartLongRun's, all alike
  std::vector<int32_t> answers;
  std::vector<int32_t> whileRunning;  // the answer of each polling cycle that still ran
  int32_t status = 0;
  for (;;) {
    const int32_t progress = Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS);
    status = Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_STATUS);
    answers.push_back(progress);
    if (status != NSOCR_ERROR_OPERATION_RUNNING) break;
    whileRunning.push_back(progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(status, 0);
  answers.push_back(Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_PROGRESS));

  std::ostringstream shown;
  for (const int32_t value : answers) shown << value << ' ';
  EXPECT_TRUE(std::is_sorted(answers.begin(), answers.end())) << shown.str();
  EXPECT_EQ(answers.back(), 100) << shown.str();
  // The run's last pages may end between a cycle's two questions; before that, never 100.
  ASSERT_GE(whileRunning.size(), 2u) << shown.str();
  EXPECT_LT(whileRunning[whileRunning.size() - 2], 100) << shown.str();
  std::vector<int32_t> distinct = answers;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_GT(distinct.size(), static_cast<size_t>(2 * kPages)) << shown.str();
  // A value below one page's share: pages in hand counted before any was finished.
  EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [](int32_t value) {
    return value > 0 && value < 100 / kPages;
  })) << shown.str();
  RecordProperty("progress_answers", shown.str());
  EXPECT_EQ(Api.Svr_Destroy(svr), 0);
}

TEST_F(OcrEngineTest, UninitializeStopsARunningRecognition) {
  StartLongRun();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Api.Engine_Uninitialize(), 0);
  Initialised = false;
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, 0, 0, 0, 0, NSOCR_PROCESS_GET_STATUS),
            NSOCR_ERROR_INVALID_HANDLE);
  // The engine starts again after it was released.
  ASSERT_EQ(Api.Engine_InitializeAdvanced(&Cfg, &Ocr, &Img), 0);
  Initialised = true;
}

TEST_F(OcrEngineTest, SaveNeverReplacesAFileAndLeavesNothingOnFailure) {
  const HSVR svr = RecognisedEnglishPage();

  const fs::path out = Scratch / "out";
  fs::create_directory(out);
  const fs::path existing = out / "existing.pdf";
  std::ofstream(existing) << "keep me";
  EXPECT_EQ(Api.Svr_SaveToFile(svr, Wide(existing.string()).c_str()), NSOCR_ERROR_FILE_EXISTS);
  EXPECT_EQ(LastErrorText(Api), "File exists");
  std::ifstream kept(existing);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  EXPECT_EQ(FolderEntries(out), std::vector<std::string>{"existing.pdf"});

  const fs::path noFolder = Scratch / "missing" / "out.pdf";
  EXPECT_EQ(Api.Svr_SaveToFile(svr, Wide(noFolder.string()).c_str()), NSOCR_ERROR_WRITE);
  EXPECT_EQ(LastErrorText(Api), "cannot create a file in " + (Scratch / "missing").string() +
                                    ": No such file or directory");
  EXPECT_FALSE(fs::exists(noFolder));
  EXPECT_EQ(Api.Svr_SaveToFile(svr, u""), NSOCR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LastErrorText(Api), "no file name was given");

  // A file the process may write no further than a few bytes: the system's reason comes back,
  // and nothing is left behind.
  const fs::path big = out / "big.pdf";
  {
    TFileSizeLimit limit(4096);
    EXPECT_EQ(Api.Svr_SaveToFile(svr, Wide(big.string()).c_str()), NSOCR_ERROR_WRITE);
  }
  EXPECT_EQ(LastErrorText(Api), "File too large");
  EXPECT_EQ(FolderEntries(out), std::vector<std::string>{"existing.pdf"});
}

// The PDF is named only when complete: nothing beside it, and the usual permissions of a new
// file whatever the umask.
TEST_F(OcrEngineTest, SavedPdfIsTheOnlyNewEntryWithTheUsualPermissions) {
  const HSVR svr = RecognisedEnglishPage();
  const fs::path out = Scratch / "out";
  fs::create_directory(out);
  for (const auto& [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {027, 0640}}) {
    const fs::path pdf = out / ("mask" + std::to_string(mask) + ".pdf");
    const mode_t previous = umask(mask);
    const int32_t saved = Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str());
    umask(previous);
    ASSERT_EQ(saved, 0) << LastErrorText(Api);
    EXPECT_EQ(LastErrorText(Api), "");
    struct stat info {};
    ASSERT_EQ(stat(pdf.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << "umask " << mask;
    EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}), 0);
  }
  EXPECT_EQ(FolderEntries(out), (std::vector<std::string>{"mask23.pdf", "mask18.pdf"}));
}

// A process killed with SIGKILL while it writes the PDF leaves nothing in the folder: the
// file has no name until it is complete.
TEST_F(OcrEngineTest, AKillDuringTheSaveLeavesTheFolderAsItWas) {
  // Blank pages: quickly recognised, but a few megabytes of image data to write.
  TRaster blank{2480, 3508, 1, std::vector<uint8_t>(size_t{2480} * 3508, 255)};
  const fs::path tiff = Scratch / "blank.tif";
  WriteTiff(tiff, std::vector<TTiffPageLayout>(24, {&blank, TPageCoding::RawStrips, 300}));
  const fs::path out = Scratch / "out";
  fs::create_directory(out);
  std::ofstream(out / "other.txt") << "left alone";
  const std::vector<std::string> before = FolderEntries(out);

  bool caught = false;
  for (int attempt = 0; attempt < 3 && !caught; ++attempt) {
    const fs::path pdf = out / "killed.pdf";
    std::vector<std::string> args = {OCRENGINE_SAVE_CHILD, ZELVAN_PRODUCT_DIR "/bin/NSOCR.so",
                                     tiff.string(), pdf.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // Watch the child's descriptors for the unnamed file in the folder, then stop it there.
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    const std::string unnamed = out.string() + "/#";
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(fds, error)) {
        std::error_code linkError;
        const std::string target = fs::read_symlink(entry.path(), linkError).string();
        if (target.rfind(unnamed, 0) != 0) continue;
        kill(child, SIGSTOP);
        // Still unnamed once stopped: the moment wanted. Else the save outran us; try again.
        caught = fs::read_symlink(entry.path(), linkError).string() == target &&
                 target.ends_with(" (deleted)");
        kill(child, SIGKILL);
        break;
      }
      if (caught) break;
    }
    waitpid(child, &status, 0);
    if (caught) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      EXPECT_EQ(FolderEntries(out), before);
    } else {
      fs::remove(pdf);
    }
  }
  EXPECT_TRUE(caught) << "the child was never caught in the middle of its save";
}

TEST_F(OcrEngineTest, RejectsUnknownOptionsHandlesAndRanges) {
  EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Saver/PDF/NoSuchThing", u"1"), NSOCR_ERROR_UNKNOWN_OPTION);
  EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Saver/PDF/ImageLayer", u"yes"), NSOCR_ERROR_UNKNOWN_OPTION);
  EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Main/Workers", u"many"), NSOCR_ERROR_UNKNOWN_OPTION);
  EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Main/Workers", u"1"), 0);
  EXPECT_EQ(Api.Cfg_SetOption(Img, 0, u"Main/Workers", u"1"), NSOCR_ERROR_INVALID_HANDLE);
  HSVR svr = 0;
  EXPECT_EQ(Api.Svr_Create(Cfg, 2, &svr), NSOCR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Api.Svr_Create(12345, NSOCR_SVR_FORMAT_PDF, &svr), NSOCR_ERROR_INVALID_HANDLE);
  svr = NewWriter();
  EXPECT_EQ(Api.Svr_SetDocumentInfo(svr, 99, u"x"), NSOCR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, svr, 0, -1, 0, 0x101), NSOCR_ERROR_NO_IMAGE);
  const fs::path tiff = Scratch / "one.tif";
  WriteTiff(tiff, {{&Pages->English300, TPageCoding::Group4, 300}});
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, svr, 1, -1, 0, 0x101), NSOCR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, svr, 0, 5, 0, 0x101), NSOCR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Api.Svr_Destroy(svr), 0);
  EXPECT_EQ(Api.Svr_Destroy(svr), NSOCR_ERROR_INVALID_HANDLE);
}

TEST_F(OcrEngineTest, MissingLanguageFailsTheRun) {
  const fs::path tiff = Scratch / "one.tif";
  WriteTiff(tiff, {{&Pages->English300, TPageCoding::Group4, 300}});
  EXPECT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Main/Languages", u"deu+zzz"), 0);
  const HSVR svr = NewWriter();
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  EXPECT_EQ(RecogniseAll(svr), NSOCR_ERROR_LANGUAGE_DATA);
  EXPECT_EQ(LastErrorText(Api),
            "the language data for 'zzz' is missing: install tesseract-ocr-zzz");
  EXPECT_EQ(Api.Svr_SaveToFile(svr, Wide((Scratch / "none.pdf").string()).c_str()),
            NSOCR_ERROR_NO_PAGES);
}

// setlocale with LOCPATH keeps a small path list that glibc never frees; not ours to report.
const char* SetLocale(const char* name) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan::ScopedDisabler glibcCache;
#endif
  return std::setlocale(LC_ALL, name);
}

// A host program that runs under a locale with a decimal comma (as a GUI program does after
// setlocale(LC_ALL, "")): recognition and the PDF's numbers must not change.
TEST_F(OcrEngineTest, DecimalCommaLocaleChangesNothing) {
  const fs::path locales = Scratch / "locales";
  fs::create_directory(locales);
  if (RunProgram({"localedef", "-i", "de_DE", "-f", "UTF-8", (locales / "de_DE.UTF-8").string()}) !=
      0) {
    GTEST_SKIP() << "cannot build the de_DE.UTF-8 locale";
  }
  // LOCPATH only while the locale is loaded: glibc's newlocale keeps a copy of the path it
  // never frees, and the engine makes a locale for each of its threads.
  const std::string savedLocale = std::setlocale(LC_ALL, nullptr);
  setenv("LOCPATH", locales.c_str(), 1);
  const char* switched = SetLocale("de_DE.UTF-8");
  unsetenv("LOCPATH");
  if (switched == nullptr) {
    GTEST_SKIP() << "cannot switch to de_DE.UTF-8";
  }
  char formatted[16];
  std::snprintf(formatted, sizeof formatted, "%.1f", 0.5);
  EXPECT_STREQ(formatted, "0,5") << "the locale has a decimal comma";

  const fs::path tiff = Scratch / "one.tif";
  WriteTiff(tiff, {{&Pages->German200, TPageCoding::JpegGray, 200}});
  // A fresh engine instance, initialised under this locale.
  EXPECT_EQ(Api.Engine_Uninitialize(), 0);
  ASSERT_EQ(Api.Engine_InitializeAdvanced(&Cfg, &Ocr, &Img), 0);
  const HSVR svr = NewWriter();
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  const int32_t status = RecogniseAll(svr);
  const fs::path pdf = Scratch / "locale.pdf";
  const int32_t saved = Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str());
  SetLocale(savedLocale.c_str());
  ASSERT_EQ(status, 0);
  ASSERT_EQ(saved, 0);
  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}), 0);
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  QPDFObjectHandle box =
      QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle().getKey("/MediaBox");
  EXPECT_NEAR(box.getArrayItem(2).getNumericValue(), Pages->German200.Width * 72.0 / 200, 0.01);
  EXPECT_LT(CharacterErrorRate(Joined(kGerman), PageText(pdf, 1)), 0.05);
}

// A page whose image data is damaged keeps its image but gets no text; the run reports it.
TEST_F(OcrEngineTest, DamagedPageDataKeepsThePageWithoutText) {
  const fs::path tiff = Scratch / "damaged.tif";
  WriteTiff(tiff, {{&Pages->English300, TPageCoding::Group4, 300},
                   {&Pages->English300, TPageCoding::Group4, 300}});
  const std::string strip = RawStrip(tiff, 0, nullptr);
  std::string file;
  {
    std::ifstream in(tiff, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = file.find(strip);
  ASSERT_NE(at, std::string::npos);
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(at + strip.size() / 3), 400, '\xFF');
  std::ofstream(tiff, std::ios::binary | std::ios::trunc) << file;

  const HSVR svr = NewWriter();
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  EXPECT_EQ(RecogniseAll(svr), NSOCR_ERROR_RECOGNITION);
  EXPECT_EQ(LastErrorText(Api).rfind("page 1 could not be read: ", 0), 0u) << LastErrorText(Api);
  const fs::path pdf = Scratch / "damaged.pdf";
  ASSERT_EQ(Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()), 0);
  EXPECT_EQ(RunProgram({"qpdf", "--check", pdf.string()}), 0);
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  EXPECT_EQ(QPDFPageDocumentHelper(doc).getAllPages().size(), 2u);
  EXPECT_EQ(CharacterErrorRate("", PageText(pdf, 1)), 0.0);
  EXPECT_LT(CharacterErrorRate(Joined(kEnglish), PageText(pdf, 2)), 0.05);
}

// The generated scan (text lines painted into page images): the whole document reads back.
TEST_F(OcrEngineTest, RecognisesAScannedDocument) {
  const fs::path scan = fs::path(ZELVAN_FIXTURE_DIR) / "scan3.pdf";
  std::ifstream expectedFile(fs::path(ZELVAN_FIXTURE_DIR) / "scan3.txt");
  ASSERT_TRUE(expectedFile.is_open());
  const std::string expected(std::istreambuf_iterator<char>(expectedFile), {});
  std::vector<TRaster> rasters;
  for (int page = 1; page <= 3; ++page) {
    rasters.push_back(RenderPdf(scan, 300, false, Scratch.Path(), page));
  }
  const fs::path tiff = Scratch / "scan3.tif";
  WriteTiff(tiff, {{&rasters[0], TPageCoding::Group4, 300},
                   {&rasters[1], TPageCoding::JpegGray, 300},
                   {&rasters[2], TPageCoding::Group4, 300}});
  const HSVR svr = NewWriter();
  ASSERT_EQ(Api.Img_LoadFile(Img, Wide(tiff.string()).c_str()), 0);
  ASSERT_EQ(RecogniseAll(svr), 0);
  const fs::path pdf = Scratch / "scan3_OCR.pdf";
  ASSERT_EQ(Api.Svr_SaveToFile(svr, Wide(pdf.string()).c_str()), 0);
  const std::optional<std::string> text = PdfText(pdf);
  ASSERT_TRUE(text) << "pdftotext failed on " << pdf;
  const double errorRate = CharacterErrorRate(expected, *text);
  RecordProperty("character_error_rate", std::to_string(errorRate));
  EXPECT_LT(errorRate, 0.05) << *text;
}

// Why a test that needs Tesseract's orientation detection cannot run, or empty.
std::string MissingOrientationData() {
  const std::string missing = MissingLanguageData({"osd"});
  return missing.empty() ? missing : missing + ": install tesseract-ocr-osd";
}

// Pages scanned turned (a quarter clockwise, upside down, a quarter anticlockwise) are found
// turned and read upright. With rotate_pages the page is shown upright by its /Rotate; without,
// it stays as scanned and its text layer lies turned on the turned words. Either way the page
// image goes in byte for byte.
class OcrEngineTurnedPageTest : public OcrEngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OcrEngineTurnedPageTest, ReadsTurnedPagesAndLaysTheTextOnTheirWords) {
  if (const std::string missing = MissingOrientationData(); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const bool rotatePages = GetParam();
  TSuitePages& p = *Pages;
  const std::vector<int> turns = {1, 2, 3};  // clockwise quarters the scan was turned by
  std::vector<TRaster> rasters;
  for (const int quarters : turns) rasters.push_back(TurnRaster(p.English300, quarters));
  const fs::path tiff = Scratch / "turned.tif";
  WriteTiff(tiff, {{&rasters[0], TPageCoding::Group4, 300},
                   {&rasters[1], TPageCoding::JpegGray, 300},
                   {&rasters[2], TPageCoding::Group4, 300}});
  const fs::path pdf = RecogniseToPdf(
      tiff, {.Orientation = u"auto", .RotatePages = rotatePages ? u"on" : u"off"}, "turned.pdf");
  ASSERT_FALSE(pdf.empty());

  QPDF doc;
  doc.processFile(pdf.string().c_str());
  const auto pages = QPDFPageDocumentHelper(doc).getAllPages();
  ASSERT_EQ(pages.size(), turns.size());
  const auto words = WordBoxes(pdf);
  ASSERT_EQ(words.size(), turns.size());
  const std::vector<TWordBox> printed = WordBoxes(p.EnglishPdf).at(0);
  const double uprightWidth = p.English300.Width * 72.0 / 300;
  const double uprightHeight = p.English300.Height * 72.0 / 300;
  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE("page turned by " + std::to_string(turns[i]) + " quarters");
    QPDFObjectHandle page = pages[i].getObjectHandle();
    // /Rotate turns the page clockwise for display: what is left of the circle.
    if (rotatePages) {
      ASSERT_TRUE(page.hasKey("/Rotate"));
      EXPECT_EQ(page.getKey("/Rotate").getIntValueAsInt(), 90 * (4 - turns[i]));
    } else {
      EXPECT_FALSE(page.hasKey("/Rotate"));
    }
    EXPECT_TRUE(HoldsStrip(page.getKey("/Resources").getKey("/XObject").getKey("/Im0"), tiff,
                           static_cast<int>(i)))
        << "the strip must be passed through byte for byte";

    // pdftotext (poppler 22) lists the lines of text running upwards last line first: a page
    // left turned is compared line by line, in any order.
    const std::string text = PageText(pdf, static_cast<int>(i) + 1);
    if (rotatePages) {
      EXPECT_LT(CharacterErrorRate(Joined(kEnglish), text), 0.05) << text;
    } else {
      EXPECT_LT(CharacterErrorRate(SortedLines(Joined(kEnglish)), SortedLines(text)), 0.05) << text;
    }

    // pdftotext gives the boxes as the page is shown: upright with /Rotate, else turned as
    // scanned, where they are turned back to be compared upright (along the words tightly,
    // across them by their overlap).
    std::vector<TWordBox> found = words[i];
    if (!rotatePages) {
      const bool sideways = turns[i] % 2 == 1;
      const double width = sideways ? uprightHeight : uprightWidth;
      const double height = sideways ? uprightWidth : uprightHeight;
      for (TWordBox& box : found) box = TurnBox(box, -turns[i], width, height);
    }
    ExpectWordsAt(found, printed, 3.0);
  }
}

INSTANTIATE_TEST_SUITE_P(RotatePages, OcrEngineTurnedPageTest, ::testing::Bool(),
                         [](const auto& test) { return test.param ? "On" : "Off"; });

// A colour page scanned at 150 dpi and enlarged to 300 dpi the way a renderer enlarges it
// (smoothly): pdftoppm draws the 150 dpi scan of a page of `points` text with `specks` specks
// of dust at 300 dpi.
TRaster EnlargedColourScan(const std::vector<std::string>& lines, double points, TColour ink,
                           TColour paper, int specks, const fs::path& scratch) {
  const fs::path page = scratch / "page.pdf";
  const fs::path scan = scratch / "scan150.pdf";
  WriteTintedTextPdf(page, lines, points, ink, paper, 0, specks);
  WriteImagePdf(scan, RenderPdf(page, 150, true, scratch), 150);
  return RenderPdf(scan, 300, true, scratch);
}

// The text of the faint scan below: small print, read with more errors than small print
// should be unless the page is prepared for recognition.
std::vector<std::string> FaintScanText() {
  std::vector<std::string> lines = kEnglish;
  lines.insert(lines.end(), kColour.begin(), kColour.end());
  return lines;
}

// A page of 4.5 point blue print on tan paper with dust, scanned in colour at 150 dpi and
// enlarged to 300 dpi: built once for the tests that read it.
const TRaster& FaintColourScan(TSuitePages& pages) {
  static std::optional<TRaster> scan;
  if (!scan) {
    scan = EnlargedColourScan(FaintScanText(), 4.5, {0.2, 0.2, 0.6}, {0.95, 0.85, 0.7}, 200,
                              pages.Scratch.Path());
  }
  return *scan;
}

// A bound on the character error rate that the faint scan meets only when it is prepared:
// measured 0.179 with every step off, 0.015 read from its luminance, 0.009 with the specks
// left out as well. (Tesseract's own binarisation of the colour page makes much of the dust
// into ink.)
constexpr double kFaintScanBound = 0.03;

// Small print of a dusty low-resolution colour scan reads well once the page is recognised from
// its luminance, and not as it is; its image goes in unchanged.
TEST_F(OcrEngineTest, FaintColourScanReadsWellOnlyPrepared) {
  const TRaster& scan = FaintColourScan(*Pages);
  const fs::path tiff = Scratch / "faint.tif";
  WriteTiff(tiff, {{&scan, TPageCoding::JpegColour, 300}});
  const std::string expected = Joined(FaintScanText());
  const struct {
    const char* Name;
    TPreparation Preparation;
    bool ReadsWell;
  } runs[] = {
      {"as scanned", {}, false},
      {"gray", {.ColourToGray = u"on"}, true},
      {"gray, specks", {.ColourToGray = u"on", .DropSpecks = u"on"}, true},
      {"gray, dust, specks",
       {.ColourToGray = u"on", .Despeckle = u"on", .DropSpecks = u"on"},
       true},
      // Small print is never enlarged: a text height asked for changes nothing here.
      {"gray, specks, 28 px",
       {.ColourToGray = u"on", .TextHeight = u"28", .DropSpecks = u"on"},
       true},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.Name);
    const fs::path pdf = RecogniseToPdf(tiff, run.Preparation, std::string(run.Name) + ".pdf");
    ASSERT_FALSE(pdf.empty());
    const std::string text = PageText(pdf, 1);
    const double errorRate = CharacterErrorRate(expected, text);
    RecordProperty(std::string("character_error_rate ") + run.Name, std::to_string(errorRate));
    if (run.ReadsWell) {
      EXPECT_LT(errorRate, kFaintScanBound) << text;
    } else {
      EXPECT_GE(errorRate, kFaintScanBound) << "the page is too easy to show a difference";
    }
    QPDF doc;
    doc.processFile(pdf.string().c_str());
    QPDFObjectHandle page = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
    EXPECT_TRUE(HoldsStrip(page.getKey("/Resources").getKey("/XObject").getKey("/Im0"), tiff, 0));
  }
}

// A page of bare paper but for one line of print, as a scanner gives it: tinted, with grain of
// up to 20 levels either way (the sum of two uniform draws) and a few dark specks, at 200 dpi.
TRaster GrainyBlankPage(const std::vector<std::string>& line, const fs::path& scratch) {
  const fs::path pdf = scratch / "blank.pdf";
  WriteTintedTextPdf(pdf, line, 8, {0, 0, 0}, {0.93, 0.93, 0.93});
  TRaster page = RenderPdf(pdf, 200, false, scratch);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> grain(0, 20);
  for (uint8_t& pixel : page.Pixels) {
    pixel = static_cast<uint8_t>(std::clamp(pixel + grain(random) - grain(random), 0, 255));
  }
  std::uniform_int_distribution<uint32_t> x(0, page.Width - 3), y(0, page.Height - 3);
  for (int speck = 0; speck < 150; ++speck) {
    const uint32_t left = x(random), top = y(random);
    for (uint32_t j = top; j < top + 2; ++j) {
      for (uint32_t i = left; i < left + 2; ++i) page.Pixels[j * page.Width + i] = 120;
    }
  }
  return page;
}

// On a blank page of grainy paper, Tesseract's global threshold splits the grain (half the page
// becomes specks) and the one line of print is lost among them; with the paper's grain made
// white the line is read. The page image goes in unchanged either way.
TEST_F(OcrEngineTest, OneLineOnGrainyBlankPaperIsRead) {
  const std::vector<std::string> line = {"Received 14 March, Hamburg"};
  const TRaster page = GrainyBlankPage(line, Scratch.Path());
  const fs::path tiff = Scratch / "grainy.tif";
  WriteTiff(tiff, {{&page, TPageCoding::JpegGray, 200}});
  const struct {
    const char* Name;
    TPreparation Preparation;
    bool ReadsTheLine;
  } runs[] = {
      {"dust and grain left", {}, false},
      {"dust and grain taken", {.Despeckle = u"on"}, true},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.Name);
    const fs::path pdf = RecogniseToPdf(tiff, run.Preparation, std::string(run.Name) + ".pdf");
    ASSERT_FALSE(pdf.empty());
    const std::string text = PageText(pdf, 1);
    const double errorRate = CharacterErrorRate(Joined(line), text);
    if (run.ReadsTheLine) {
      EXPECT_LT(errorRate, 0.05) << text;
    } else {
      EXPECT_GT(errorRate, 0.5) << "the page is too easy to show a difference: " << text;
    }
    QPDF doc;
    doc.processFile(pdf.string().c_str());
    QPDFObjectHandle image = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
    EXPECT_TRUE(HoldsStrip(image.getKey("/Resources").getKey("/XObject").getKey("/Im0"), tiff, 0));
  }
}

// With every preparation step off the engine reads the page image as it is: no page gets a
// /Rotate, no text layer a matrix of its own (which turning, scaling or levelling would give),
// and pages a step would help read as they read unprepared: turned pages stay unread, the
// faint colour scan keeps its errors.
TEST_F(OcrEngineTest, EveryStepOffReadsThePageAsItIs) {
  TSuitePages& p = *Pages;
  const fs::path skewedPdf = Scratch / "skewed.pdf";
  WriteTintedTextPdf(skewedPdf, kEnglish, 14, {0, 0, 0}, {1, 1, 1}, 1.5);
  const TRaster skewed = RenderPdf(skewedPdf, 300, false, Scratch.Path());
  const TRaster sideways = TurnRaster(p.English300, 1);
  const TRaster upsideDown = TurnRaster(p.English300, 2);
  const struct {
    const char* Name;
    const TRaster* Raster;
    TPageCoding Coding;
    std::string Text;
    double MinErrorRate;  // what the page reads with at least, unprepared
  } cases[] = {
      {"turned a quarter", &sideways, TPageCoding::Group4, Joined(kEnglish), 0.5},
      {"upside down", &upsideDown, TPageCoding::Group4, Joined(kEnglish), 0.5},
      {"skewed", &skewed, TPageCoding::JpegGray, Joined(kEnglish), 0},
      {"faint colour scan", &FaintColourScan(p), TPageCoding::JpegColour, Joined(FaintScanText()),
       kFaintScanBound},
  };
  std::vector<TTiffPageLayout> layouts;
  for (const auto& c : cases) layouts.push_back({c.Raster, c.Coding, 300});
  const fs::path tiff = Scratch / "plain.tif";
  WriteTiff(tiff, layouts);
  const fs::path pdf = RecogniseToPdf(tiff, {}, "plain.pdf");
  ASSERT_FALSE(pdf.empty());

  QPDF doc;
  doc.processFile(pdf.string().c_str());
  const auto pages = QPDFPageDocumentHelper(doc).getAllPages();
  ASSERT_EQ(pages.size(), std::size(cases));
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(cases[i].Name);
    QPDFObjectHandle page = pages[i].getObjectHandle();
    EXPECT_FALSE(page.hasKey("/Rotate"));
    EXPECT_TRUE(HoldsStrip(page.getKey("/Resources").getKey("/XObject").getKey("/Im0"), tiff,
                           static_cast<int>(i)));
    // The image is placed in its own q ... Q; the text follows in the page's own frame.
    const std::string content = PageContent(page);
    const std::string image = "/Im0 Do Q\n";
    const size_t textStart = content.find(image);
    ASSERT_NE(textStart, std::string::npos) << content;
    const std::string textLayer = content.substr(textStart + image.size());
    EXPECT_EQ(textLayer.rfind("BT\n", 0), 0u) << textLayer.substr(0, 80);
    EXPECT_EQ(textLayer.find(" cm"), std::string::npos) << textLayer.substr(0, 80);
    const std::string text = PageText(pdf, static_cast<int>(i) + 1);
    const double errorRate = CharacterErrorRate(cases[i].Text, text);
    RecordProperty(std::string("character_error_rate ") + cases[i].Name, std::to_string(errorRate));
    EXPECT_GE(errorRate, cases[i].MinErrorRate) << text;
  }
}

// Files the image loader must refuse, each with the code it gives.
struct TBadFile {
  const char* Name;
  int32_t Code;
  const char* Reason;  // after "<path>: "
};

class OcrEngineLoadTest : public OcrEngineTest, public ::testing::WithParamInterface<TBadFile> {};

TEST_P(OcrEngineLoadTest, RefusesFile) {
  const TBadFile& bad = GetParam();
  const fs::path path = Scratch / bad.Name;
  const std::string name = bad.Name;
  if (name == "empty.tif") {
    std::ofstream(path).flush();
  } else if (name == "text.tif") {
    std::ofstream(path) << "this is not an image\n";
  } else if (name == "truncated.tif") {
    const fs::path whole = Scratch / "whole.tif";
    WriteTiff(whole, {{&Pages->English300, TPageCoding::Group4, 300},
                      {&Pages->English300, TPageCoding::Group4, 300}});
    fs::copy_file(whole, path);
    fs::resize_file(path, fs::file_size(whole) * 3 / 4);
  } else if (name == "folder.tif") {
    fs::create_directory(path);
  }
  EXPECT_EQ(Api.Img_LoadFile(Img, Wide(path.string()).c_str()), bad.Code);
  const std::string reason = LastErrorText(Api);
  if (*bad.Reason != 0) {
    EXPECT_EQ(reason, path.string() + ": " + bad.Reason);
  } else {
    EXPECT_EQ(reason.rfind(path.string() + ": ", 0), 0u) << reason;
  }
  const HSVR svr = NewWriter();
  EXPECT_EQ(Api.Ocr_ProcessPages(Img, svr, 0, -1, 0, 0x101), NSOCR_ERROR_NO_IMAGE);
}

INSTANTIATE_TEST_SUITE_P(
    BadFiles, OcrEngineLoadTest,
    ::testing::Values(TBadFile{"missing.tif", NSOCR_ERROR_FILE_OPEN, "No such file or directory"},
                      TBadFile{"folder.tif", NSOCR_ERROR_FILE_OPEN, "is a folder, not a file"},
                      TBadFile{"empty.tif", NSOCR_ERROR_IMAGE_FORMAT, "empty file"},
                      TBadFile{"text.tif", NSOCR_ERROR_IMAGE_FORMAT, ""},
                      TBadFile{"truncated.tif", NSOCR_ERROR_IMAGE_FORMAT, ""}),
    [](const auto& test) {
      std::string name = test.param.Name;
      return name.substr(0, name.find('.'));
    });

// NSOCR.conf beside the library: its languages and language folder decide whether the engine
// starts; a missing pack or an invalid value refuses the start.
TEST(OcrEngineConfig, SettingsFileBesideTheLibrary) {
  TScratchFolder folder;
  // Before NSOCR.conf is written there: the folder a settings file without "tessdata" uses.
  if (const std::string missing = MissingLanguageData({"deu", "eng"}, folder.Path());
      !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  fs::copy_file(ZELVAN_PRODUCT_DIR "/bin/NSOCR.so", folder / "NSOCR.so");
  // A language folder of its own, relative to the library: English only.
  fs::create_directory(folder / "langs");
  fs::create_symlink(LanguageDataFolder(folder.Path()) / "eng.traineddata",
                     folder / "langs" / "eng.traineddata");
  const TEngineApi api = LoadEngine((folder / "NSOCR.so").string());
  ASSERT_NE(api.Engine_InitializeAdvanced, nullptr);
  const std::string badFile = folder.Path().string() +
                              "/NSOCR.conf holds a line that is no "
                              "valid setting";
  const struct {
    const char* Settings;
    int32_t Code;
    std::string Reason;
  } cases[] = {
      {"# comment\nlanguages = deu+eng ; both\n\nworkers = 1\n", 0, ""},
      // The start already says which pack is missing and where it comes from.
      {"languages = deu+zzz\n", NSOCR_ERROR_LANGUAGE_DATA,
       "the language data for 'zzz' is missing: install tesseract-ocr-zzz"},
      {"languages = xyz+deu+chi_sim\n", NSOCR_ERROR_LANGUAGE_DATA,
       "the language data for 'xyz' and 'chi_sim' is missing: install tesseract-ocr-xyz "
       "tesseract-ocr-chi-sim"},
      {"languages = eng\ntessdata = langs\nworkers = 3\n", 0, ""},
      {"languages = deu\ntessdata = langs\nworkers = 3\n", NSOCR_ERROR_LANGUAGE_DATA,
       "the language data for 'deu' is missing from " + (folder / "langs").string() +
           ": install tesseract-ocr-deu"},
      {"workers = lots\n", NSOCR_ERROR_CONFIG, badFile},
      {"colour = blue\n", NSOCR_ERROR_CONFIG, badFile},
      {"just a line\n", NSOCR_ERROR_CONFIG, badFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Settings);
    std::ofstream(folder / "NSOCR.conf", std::ios::trunc) << c.Settings;
    HCFG cfg = 0;
    HOCR ocr = 0;
    HIMG img = 0;
    EXPECT_EQ(api.Engine_InitializeAdvanced(&cfg, &ocr, &img), c.Code);
    EXPECT_EQ(LastErrorText(api), c.Reason);
    EXPECT_EQ(api.Engine_Uninitialize(), 0);
  }
}

// Sets an environment variable for one scope; restores what was there.
class TScopedVariable {
 public:
  TScopedVariable(const char* name, const char* value) : FName(name) {
    if (const char* old = std::getenv(name)) FOld = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~TScopedVariable() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }
  TScopedVariable(const TScopedVariable&) = delete;
  TScopedVariable& operator=(const TScopedVariable&) = delete;

 private:
  const char* FName;
  std::optional<std::string> FOld;
};

// The user's own NSOCR.conf (in $XDG_CONFIG_HOME/zelvan, else ~/.config/zelvan) is read over the
// installed one, a key there winning; the run's languages ($ZELVAN_LANGUAGES, which zelvan-cli
// -l sets) win over both. Which languages won shows in the pack the start finds missing.
TEST(OcrEngineConfig, UserSettingsWinOverTheInstalledAndTheRunsLanguagesOverBoth) {
  TScratchFolder folder;
  const fs::path engine = folder / "engine";
  const fs::path configHome = folder / "config";
  const fs::path home = folder / "home";
  fs::create_directories(engine);
  fs::create_directories(configHome / "zelvan");
  fs::create_directories(home / ".config" / "zelvan");
  if (const std::string missing = MissingLanguageData({"eng"}, engine); !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  // A language folder beside the user's file, English only.
  fs::create_directory(configHome / "zelvan" / "mine");
  fs::create_symlink(LanguageDataFolder(engine) / "eng.traineddata",
                     configHome / "zelvan" / "mine" / "eng.traineddata");
  fs::copy_file(ZELVAN_PRODUCT_DIR "/bin/NSOCR.so", engine / "NSOCR.so");
  const TEngineApi api = LoadEngine((engine / "NSOCR.so").string());
  ASSERT_NE(api.Engine_InitializeAdvanced, nullptr);

  const std::string userFile = (configHome / "zelvan" / "NSOCR.conf").string();
  const auto missingPack = [](const char* language) {
    return std::string("the language data for '") + language +
           "' is missing: install tesseract-ocr-" + language;
  };
  const struct {
    const char* Name;
    const char* Installed;
    const char* User;        // null: no file of the user's
    const char* Languages;   // $ZELVAN_LANGUAGES; null: not set
    const char* ConfigHome;  // "abs": the test's folder; null: not set; else as it is
    int32_t Code;
    std::string Reason;
  } cases[] = {
      {"installed only", "languages = zzz\n", nullptr, nullptr, "abs", NSOCR_ERROR_LANGUAGE_DATA,
       missingPack("zzz")},
      {"user's languages win", "languages = eng\n", "languages = yyy\n", nullptr, "abs",
       NSOCR_ERROR_LANGUAGE_DATA, missingPack("yyy")},
      {"user's languages win, and work", "languages = zzz\n", "languages = eng\n", nullptr, "abs",
       0, ""},
      {"a key the user did not set stays installed", "languages = zzz\n", "workers = 1\n", nullptr,
       "abs", NSOCR_ERROR_LANGUAGE_DATA, missingPack("zzz")},
      {"the run's languages win over both", "languages = zzz\n", "languages = yyy\n", "eng", "abs",
       0, ""},
      {"the run's languages, missing", "languages = eng\n", "languages = eng\n", "xxx", "abs",
       NSOCR_ERROR_LANGUAGE_DATA, missingPack("xxx")},
      {"an empty variable is no choice", "languages = eng\n", "languages = yyy\n", "", "abs",
       NSOCR_ERROR_LANGUAGE_DATA, missingPack("yyy")},
      {"a relative language folder is beside the user's file", "languages = deu\n",
       "languages = eng\ntessdata = mine\n", nullptr, "abs", 0, ""},
      {"... and only English is there", "languages = eng\n", "languages = deu\ntessdata = mine\n",
       nullptr, "abs", NSOCR_ERROR_LANGUAGE_DATA,
       "the language data for 'deu' is missing from " + (configHome / "zelvan" / "mine").string() +
           ": install tesseract-ocr-deu"},
      {"the user's invalid line refuses the start", "languages = eng\n", "languages = fra eng\n",
       nullptr, "abs", NSOCR_ERROR_CONFIG, userFile + " holds a line that is no valid setting"},
      {"a folder in the user's file's place cannot be read", "languages = eng\n", "", nullptr,
       "abs", NSOCR_ERROR_CONFIG, userFile + " cannot be read"},
      {"an invalid run's list refuses the start", "languages = eng\n", nullptr, "fra eng", "abs",
       NSOCR_ERROR_CONFIG,
       "ZELVAN_LANGUAGES='fra eng' is no list of languages (Tesseract's form: "
       "fra+eng)"},
      // Without XDG_CONFIG_HOME, or with a relative one (to be ignored): ~/.config/zelvan.
      {"no XDG_CONFIG_HOME: the home folder's", "languages = eng\n", nullptr, nullptr, nullptr,
       NSOCR_ERROR_LANGUAGE_DATA, missingPack("www")},
      {"a relative XDG_CONFIG_HOME is ignored", "languages = eng\n", nullptr, nullptr, "config",
       NSOCR_ERROR_LANGUAGE_DATA, missingPack("www")},
  };
  std::ofstream(home / ".config" / "zelvan" / "NSOCR.conf") << "languages = www\n";
  const TScopedVariable homeVariable("HOME", home.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ofstream(engine / "NSOCR.conf", std::ios::trunc) << c.Installed;
    fs::remove(userFile);
    // An empty text: a folder where the file would be.
    if (c.User != nullptr && *c.User == 0)
      fs::create_directory(userFile);
    else if (c.User != nullptr)
      std::ofstream(userFile) << c.User;
    const std::string configHomeValue = c.ConfigHome == nullptr              ? ""
                                        : std::string(c.ConfigHome) == "abs" ? configHome.string()
                                                                             : c.ConfigHome;
    const TScopedVariable configVariable(
        "XDG_CONFIG_HOME", c.ConfigHome == nullptr ? nullptr : configHomeValue.c_str());
    const TScopedVariable languagesVariable("ZELVAN_LANGUAGES", c.Languages);
    HCFG cfg = 0;
    HOCR ocr = 0;
    HIMG img = 0;
    EXPECT_EQ(api.Engine_InitializeAdvanced(&cfg, &ocr, &img), c.Code);
    EXPECT_EQ(LastErrorText(api), c.Reason);
    EXPECT_EQ(api.Engine_Uninitialize(), 0);
    fs::remove_all(userFile);
  }
}

// The words of a text, split at blanks.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// A page scanned askew (a little anticlockwise, clearly clockwise) is levelled to be read, and
// its text layer is set so that readers take it as printed: `pdftotext` in its reading order
// (which builds words and lines as poppler's search does, cutting a word wherever a glyph's
// baseline moves by half a point) gives every printed word whole and keeps a printed line's
// neighbouring words together on one line, and each word lies on its skewed print (pdftotext
// gives both as the upright boxes round them).
class OcrEngineSkewedPageTest : public OcrEngineTest,
                                public ::testing::WithParamInterface<double> {};

TEST_P(OcrEngineSkewedPageTest, KeepsEveryWordWholeAndOnTheInk) {
  const double degrees = GetParam();
  const fs::path skewedPdf = Scratch / "askew.pdf";
  WriteTintedTextPdf(skewedPdf, kEnglish, 14, {0, 0, 0}, {1, 1, 1}, degrees);
  const TRaster skewed = RenderPdf(skewedPdf, 300, false, Scratch.Path());
  const fs::path tiff = Scratch / "askew.tif";
  WriteTiff(tiff, {{&skewed, TPageCoding::JpegGray, 300}});
  const fs::path pdf = RecogniseToPdf(tiff, {.Deskew = u"on"}, "askew-read.pdf");
  ASSERT_FALSE(pdf.empty());
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  QPDFObjectHandle page = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
  EXPECT_FALSE(page.hasKey("/Rotate"));

  const std::optional<std::string> raw = PdfText(pdf, {.Raw = true});
  ASSERT_TRUE(raw);
  EXPECT_LT(CharacterErrorRate(Joined(kEnglish), *raw), 0.05) << *raw;
  const std::optional<std::string> text = PdfText(pdf);
  ASSERT_TRUE(text);
  std::map<std::string, int> found;
  for (const std::string& word : Words(*text)) ++found[word];
  std::vector<std::string> lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto onOneLine = [&lines](const std::string& phrase) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(phrase) != std::string::npos;
    });
  };
  for (const std::string& printed : kEnglish) {
    const std::vector<std::string> words = Words(printed);
    for (const std::string& word : words) EXPECT_GT(found[word]--, 0) << "whole word " << word;
    // The line's first three words, and on a slight skew its last three, each found as it
    // stands. (Where a line's print falls by more than about its text height, its words are
    // set on more than one baseline, and readers break the line between them.)
    const auto phrase = [&words](size_t from) {
      return words[from] + ' ' + words[from + 1] + ' ' + words[from + 2];
    };
    EXPECT_TRUE(onOneLine(phrase(0))) << phrase(0) << " in\n" << *text;
    if (std::abs(degrees) < 2) {
      EXPECT_TRUE(onOneLine(phrase(words.size() - 3))) << phrase(words.size() - 3) << " in\n"
                                                       << *text;
    }
  }
  ExpectWordsAt(SkewedWordBoxes(pdf), SkewedWordBoxes(skewedPdf), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Angles, OcrEngineSkewedPageTest, ::testing::Values(1.5, -3.5),
                         [](const ::testing::TestParamInfo<double>& angle) {
                           return std::abs(angle.param) < 2 ? std::string("Slightly")
                                                            : std::string("Clearly");
                         });

// A page whose text is reduced for recognition (to glyphs 12 pixels high, about half) still
// gets each word of its text layer on its printed word.
TEST_F(OcrEngineTest, ReducedPageKeepsItsWordsOnTheInk) {
  TSuitePages& p = *Pages;
  const fs::path tiff = Scratch / "reduced.tif";
  WriteTiff(tiff, {{&p.English300, TPageCoding::Group4, 300}});
  const fs::path pdf = RecogniseToPdf(tiff, {.TextHeight = u"12"}, "reduced.pdf");
  ASSERT_FALSE(pdf.empty());
  EXPECT_LT(CharacterErrorRate(Joined(kEnglish), PageText(pdf, 1)), 0.05);
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  const QPDFObjectHandle page = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
  // Read at full size, the same words are placed from other pixels.
  const fs::path fullSize = RecogniseToPdf(tiff, {}, "full-size.pdf");
  ASSERT_FALSE(fullSize.empty());
  QPDF fullDoc;
  fullDoc.processFile(fullSize.string().c_str());
  EXPECT_NE(PageContent(page),
            PageContent(QPDFPageDocumentHelper(fullDoc).getAllPages().at(0).getObjectHandle()))
      << "the text was read from a reduced image";
  ExpectWordsAt(WordBoxes(pdf).at(0), WordBoxes(p.EnglishPdf).at(0), 3.0);
}

// A JPEG page scanned at 600 dpi is read at 300 dpi, decoded at half its size: its words land
// on its print, and its JPEG data goes into the PDF as it is.
TEST_F(OcrEngineTest, SixHundredDpiJpegPageIsReadAtHalfSize) {
  TSuitePages& p = *Pages;
  const TRaster fine = RenderPdf(p.EnglishPdf, 600, false, Scratch.Path());
  const fs::path tiff = Scratch / "fine.tif";
  WriteTiff(tiff, {{&fine, TPageCoding::JpegGray, 600}});
  const fs::path pdf = RecogniseToPdf(tiff, {}, "fine.pdf");
  ASSERT_FALSE(pdf.empty());
  EXPECT_LT(CharacterErrorRate(Joined(kEnglish), PageText(pdf, 1)), 0.05);
  ExpectWordsAt(WordBoxes(pdf).at(0), WordBoxes(p.EnglishPdf).at(0), 3.0);
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  QPDFObjectHandle page = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
  EXPECT_TRUE(HoldsStrip(page.getKey("/Resources").getKey("/XObject").getKey("/Im0"), tiff, 0));
}

// A fax page of two resolutions (200 x 75 dpi: a fax's 204 x 98 on smaller print) is read
// from square pixels: its text reads as a square scan's does (taken for square, its letters
// were stretched and it read with 8 % errors), its page has the size both resolutions give,
// and its words land on their print.
TEST_F(OcrEngineTest, FaxPageOfTwoResolutionsIsReadFromSquarePixels) {
  TSuitePages& p = *Pages;
  const TRaster fax = RenderPdf(p.EnglishPdf, 200, false, Scratch.Path(), 1, 75);
  const fs::path tiff = Scratch / "fax.tif";
  WriteTiff(tiff, {{&fax, TPageCoding::Group4, 200, 75}});
  const fs::path pdf = RecogniseToPdf(tiff, {}, "fax.pdf");
  ASSERT_FALSE(pdf.empty());
  EXPECT_LT(CharacterErrorRate(Joined(kEnglish), PageText(pdf, 1)), 0.02);
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  QPDFObjectHandle box =
      QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle().getKey("/MediaBox");
  EXPECT_NEAR(box.getArrayItem(2).getNumericValue(), fax.Width * 72.0 / 200, 0.01);
  EXPECT_NEAR(box.getArrayItem(3).getNumericValue(), fax.Height * 72.0 / 75, 0.01);
  ExpectWordsAt(WordBoxes(pdf).at(0), WordBoxes(p.EnglishPdf).at(0), 3.0);
}

// Without the orientation detection's data (tesseract-ocr-osd not installed) a turned page is
// read as it lies: the run still succeeds, the page gets no /Rotate.
TEST_F(OcrEngineTest, TurnedPageWithoutOrientationDataIsReadAsItLies) {
  const fs::path languages = Scratch / "languages";
  fs::create_directory(languages);
  for (const char* pack : {"deu.traineddata", "eng.traineddata"}) {
    fs::create_symlink(LanguageDataFolder() / pack, languages / pack);
  }
  ASSERT_EQ(Api.Cfg_SetOption(Cfg, 0, u"Main/Tessdata", Wide(languages.string()).c_str()), 0);
  const TRaster upsideDown = TurnRaster(Pages->English300, 2);
  const fs::path tiff = Scratch / "upside-down.tif";
  WriteTiff(tiff, {{&upsideDown, TPageCoding::Group4, 300}});
  const fs::path pdf =
      RecogniseToPdf(tiff, {.Orientation = u"auto", .RotatePages = u"on"}, "as-it-lies.pdf");
  ASSERT_FALSE(pdf.empty());
  QPDF doc;
  doc.processFile(pdf.string().c_str());
  QPDFObjectHandle page = QPDFPageDocumentHelper(doc).getAllPages().at(0).getObjectHandle();
  EXPECT_FALSE(page.hasKey("/Rotate"));
}

}  // namespace
