// The text layer as PDF readers take it apart: words that recognition read apart stay apart in
// the written file, however close their boxes lie, and each stays within its recognised box.
#include <gtest/gtest.h>
#include <leptonica/allheaders.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "OcrDocument.h"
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

  fs::path Folder;
};

struct TFoundWord {
  std::string Text;
  double XMin, XMax;  // points
};

std::vector<TFoundWord> BboxWords(const fs::path& pdf) {
  std::string xml;
  EXPECT_EQ(RunProgram({"pdftotext", "-bbox", pdf.string(), "-"}, &xml), 0);
  static const std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="[\d.]+" xMax="([\d.]+)" yMax="[\d.]+">([^<]*)</word>)re");
  std::vector<TFoundWord> words;
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), word); it != std::sregex_iterator();
       ++it) {
    words.push_back({(*it)[3].str(), std::stod((*it)[1].str()), std::stod((*it)[2].str())});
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

}  // namespace
}  // namespace zelvan::test
