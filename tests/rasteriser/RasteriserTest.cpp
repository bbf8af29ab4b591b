// TPDFToTiff: against the real dynapdf.so on the test documents (in this process; the
// library lies beside this program), and against stand-in libraries for the failures the
// real one cannot produce on demand (in a child process that finds them through
// LD_LIBRARY_PATH, or beside its own program file).
#include <gtest/gtest.h>
#include <tiffio.h>
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <openjpeg.h>
// clang-format on

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ConversionJob.h"
#include "HPDFFunc.h"
#include "PageContainer.h"
#include "PlainPdf.h"
#include "TiffTestTools.h"

namespace {

using TLines = std::vector<std::string>;

QString Fixture(const char* name) {
  return QStringLiteral(ZELVAN_FIXTURE_DIR "/") + QString::fromUtf8(name);
}

std::string Format(uint16_t id, const TOmniValue& value) {
  const char* type = value.IsString() ? "s" : value.IsInteger() ? "i" : "b";
  return std::to_string(id) + " " + type + " " + value.AsString().toStdString();
}

std::string Text(const QString& text) { return "1 s " + text.toStdString(); }
std::string Number(uint16_t id, int value) {
  return std::to_string(id) + " i " + std::to_string(value);
}

// Records the messages a worker task would send to the window.
class TRecordingTask final : public IOmniTask {
 public:
  QString Name() const override { return QStringLiteral("PDF2Tiff"); }
  QString ParamByName(const QString&) const override { return {}; }
  void Send(uint16_t msgID, const TOmniValue& value) override {
    Messages.push_back(Format(msgID, value));
  }
  bool Terminated() const override { return false; }
  TLines Messages;
};

// Message 1 with the path, 2 with n, then 3 k and 3 0 for every page.
TLines RenderMessages(const QString& path, int pages) {
  TLines lines = {Text(path), Number(2, pages)};
  for (int k = 1; k <= pages; ++k) {
    lines.push_back(Number(3, k));
    lines.push_back(Number(3, 0));
  }
  return lines;
}

struct TPageKind {
  int32_t BitsPerSample;
  int32_t SamplesPerPixel;
  bool operator==(const TPageKind&) const = default;
};
void PrintTo(const TPageKind& kind, std::ostream* out) {
  *out << kind.BitsPerSample << "x" << kind.SamplesPerPixel;
}
const TPageKind kBilevel{1, 1}, kGray{8, 1}, kColour{8, 3};
const TPageKind kPalette{0, 1};  // colour of a few colours, kept as indices into a colour map

std::vector<TPageKind> KindsOf(const TPageContainer& pages) {
  std::vector<TPageKind> kinds;
  for (int32_t i = 0; i < pages.ImageCount(); ++i)
    kinds.push_back(pages.Params(i).Palette ? kPalette
                                            : TPageKind{pages.Params(i).BitsPerSample,
                                                        pages.Params(i).SamplesPerPixel});
  return kinds;
}

// A conversion task: its parameters, the messages it sent, and a termination request that
// another thread may set.
class TJobTask final : public IOmniTask {
 public:
  QString Name() const override { return QStringLiteral("PDF2Tiff"); }
  QString ParamByName(const QString& name) const override {
    auto found = Params.find(name.toLower());
    return found == Params.end() ? QString() : found->second;
  }
  void Send(uint16_t msgID, const TOmniValue& value) override {
    if (msgID == 3) return;  // progress is not what these tests look at
    std::lock_guard<std::mutex> guard(FLock);
    Messages.push_back(Format(msgID, value));
  }
  bool Terminated() const override { return Stop.load(); }
  TLines Sent() {
    std::lock_guard<std::mutex> guard(FLock);
    return Messages;
  }

  std::map<QString, QString> Params;
  std::atomic<bool> Stop{false};

 private:
  std::mutex FLock;
  TLines Messages;
};

class RealLibraryTest : public ::testing::Test {
 protected:
  QString Path(const char* name) const { return FFolder.filePath(QString::fromUtf8(name)); }
  QTemporaryDir FFolder;
  TRecordingTask FTask;
  TConversionMessages FMessages{FTask};  // the window's messages, which FTask records
};

// ---- the real library -------------------------------------------------------------------

TEST_F(RealLibraryTest, SendsPathCountAndTwoReportsPerPageThenWritesThePagesInOrder) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  const QString source = Fixture("multipage.pdf");
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source));
  EXPECT_EQ(FTask.Messages, RenderMessages(source, 4));
  EXPECT_EQ(KindsOf(rasteriser.Pages()), (std::vector<TPageKind>{kColour, kBilevel, kGray, kGray}));

  FTask.Messages.clear();
  rasteriser.SaveTiff(Path("out.tif"), FMessages);
  EXPECT_EQ(FTask.Messages, (TLines{Number(3, 0), Number(3, 25), Number(3, 50), Number(3, 75)}));
  const TReadFile file = ReadTiffFile(Path("out.tif"), false);
  EXPECT_EQ(file.Errors, "");
  EXPECT_TRUE(file.LittleEndian);
  ASSERT_EQ(file.Pages.size(), 4u);
  const uint16_t expected[] = {COMPRESSION_JPEG, COMPRESSION_CCITTFAX4, COMPRESSION_JPEG,
                               COMPRESSION_JPEG};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(file.Pages[i].Compression, expected[i]) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].XResolution, 300.0f) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].YResolution, 300.0f) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].ResolutionUnit, RESUNIT_INCH);
  }
  EXPECT_EQ(file.Pages[1].Photometric, PHOTOMETRIC_MINISWHITE);
  EXPECT_EQ(file.Pages[1].T6Options, 0u);
  EXPECT_EQ(file.Pages[0].SamplesPerPixel, 3);
  EXPECT_EQ(file.Pages[2].SamplesPerPixel, 1);
  EXPECT_EQ(file.Pages[3].SamplesPerPixel, 1);  // black text only: drawn in colour, kept gray
}

struct TDocumentCase {
  const char* File;
  std::vector<TPageKind> Kinds;
};

class RenderSettingsTest : public RealLibraryTest,
                           public ::testing::WithParamInterface<TDocumentCase> {};

// The depth a page is rendered at follows the deepest image it draws, and a page drawn in
// colour without any colour in its pixels is kept in gray, one of a few colours as a palette;
// the written TIFF shows it as a Group 4 page, a one-sample JPEG page, a three-sample JPEG page
// or a Deflate palette page.
TEST_P(RenderSettingsTest, PageDepthFollowsTheDeepestImage) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(Fixture(GetParam().File)))
      << ::testing::PrintToString(FTask.Messages);
  EXPECT_EQ(KindsOf(rasteriser.Pages()), GetParam().Kinds);

  rasteriser.SaveTiff(Path("kinds.tif"), FMessages);
  const TReadFile file = ReadTiffFile(Path("kinds.tif"), false);
  ASSERT_EQ(file.Pages.size(), GetParam().Kinds.size());
  for (std::size_t i = 0; i < file.Pages.size(); ++i) {
    const TPageKind& kind = GetParam().Kinds[i];
    EXPECT_EQ(file.Pages[i].Compression, kind == kBilevel   ? COMPRESSION_CCITTFAX4
                                         : kind == kPalette ? COMPRESSION_ADOBE_DEFLATE
                                                            : COMPRESSION_JPEG)
        << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].SamplesPerPixel, GetParam().Kinds[i].SamplesPerPixel)
        << "page " << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Documents, RenderSettingsTest,
    ::testing::Values(TDocumentCase{"bilevel.pdf", {kBilevel}}, TDocumentCase{"gray.pdf", {kGray}},
                      TDocumentCase{"colour.pdf", {kColour}},
                      TDocumentCase{"mixed.pdf", {kGray}},    // bilevel and 8-bit: gray
                      TDocumentCase{"noimage.pdf", {kGray}},  // black text: no colour
                      TDocumentCase{"oddbits.pdf", {kGray, kGray, kGray}},  // 2, 4, 16-bit gray
                      // form XObject, annotation appearance, tiling pattern, stencil mask, indexed
                      TDocumentCase{"nested.pdf", {kBilevel, kGray, kColour, kBilevel, kPalette}},
                      // indexed: colours, grays, black and white, red and white
                      TDocumentCase{"indexed.pdf", {kPalette, kGray, kBilevel, kPalette}},
                      TDocumentCase{"form.pdf", {kGray}}, TDocumentCase{"owneronly.pdf", {kGray}}),
    [](const auto& testInfo) {
      std::string name = testInfo.param.File;
      return name.substr(0, name.find('.'));
    });

// Dark pixels in the strip along the bottom edge, right of W - 180 points.
int DarkPixelsWhereTheStampGoes(const TReadPage& page, double widthPoints) {
  const double pixelsPerPoint = page.Width / widthPoints;
  const auto left = static_cast<uint32_t>((widthPoints - 180) * pixelsPerPoint);
  const auto top = static_cast<uint32_t>(page.Height - 20 * pixelsPerPoint);
  const bool bilevel = page.BitsPerSample == 1;
  const uint32_t rowBytes = bilevel ? (page.Width + 7) / 8 : page.Width * page.SamplesPerPixel;
  int dark = 0;
  for (uint32_t y = top; y < page.Height; ++y)
    for (uint32_t x = left; x < page.Width; ++x) {
      if (bilevel) {
        dark += (page.Pixels[y * rowBytes + x / 8] >> (7 - x % 8)) & 1;  // white is zero
      } else {
        dark += page.Pixels[y * rowBytes + x * page.SamplesPerPixel] < 128 ? 1 : 0;
      }
    }
  return dark;
}

TEST_F(RealLibraryTest, StampIsDrawnAtTheBottomRightOfPageOneOnly) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(Fixture("multipage.pdf")));
  rasteriser.SaveTiff(Path("stamp.tif"), FMessages);
  const TReadFile file = ReadTiffFile(Path("stamp.tif"));
  ASSERT_EQ(file.Errors, "");
  ASSERT_EQ(file.Pages.size(), 4u);
  EXPECT_GT(DarkPixelsWhereTheStampGoes(file.Pages[0], 612), 100);
  EXPECT_EQ(DarkPixelsWhereTheStampGoes(file.Pages[1], 614), 0);
  EXPECT_EQ(DarkPixelsWhereTheStampGoes(file.Pages[2], 595), 0);
  EXPECT_EQ(DarkPixelsWhereTheStampGoes(file.Pages[3], 612), 0);
}

TEST_F(RealLibraryTest, SecondDocumentIsAppendedAfterTheFirst) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(Fixture("bilevel.pdf")));
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(Fixture("colour.pdf")));
  EXPECT_EQ(KindsOf(rasteriser.Pages()), (std::vector<TPageKind>{kBilevel, kColour}));
  TLines expected = RenderMessages(Fixture("bilevel.pdf"), 1);
  const TLines second = RenderMessages(Fixture("colour.pdf"), 1);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(FTask.Messages, expected);
}

TEST_F(RealLibraryTest, DocumentWithoutPagesRendersNothingAndSavesNoFile) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  const QString source = Fixture("zeropages.pdf");
  EXPECT_TRUE(rasteriser.PDFRenderFromFile(source));
  EXPECT_EQ(FTask.Messages, (TLines{Text(source), Number(2, 0)}));
  EXPECT_EQ(rasteriser.Pages().ImageCount(), 0);

  FTask.Messages.clear();
  rasteriser.SaveTiff(Path("none.tif"), FMessages);
  EXPECT_EQ(FTask.Messages, (TLines{Text(QStringLiteral("No Images (the PDF has no pages)"))}));
  EXPECT_FALSE(QFile::exists(Path("none.tif")));
}

TEST_F(RealLibraryTest, EncryptedDocumentIsReportedAsSuch) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  const QString source = Fixture("encrypted.pdf");
  EXPECT_FALSE(rasteriser.PDFRenderFromFile(source));
  EXPECT_EQ(FTask.Messages, (TLines{Text(source), Text(kTextEncrypted)}));
  EXPECT_EQ(rasteriser.Pages().ImageCount(), 0);
}

class UnreadableDocumentTest : public RealLibraryTest,
                               public ::testing::WithParamInterface<const char*> {};

// Whatever the file, the run ends in the path and a failure text, and nothing is rendered.
TEST_P(UnreadableDocumentTest, EndsInOneFailureText) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  const QString source = Fixture(GetParam());
  EXPECT_FALSE(rasteriser.PDFRenderFromFile(source));
  ASSERT_EQ(FTask.Messages.size(), 2u) << ::testing::PrintToString(FTask.Messages);
  EXPECT_EQ(FTask.Messages[0], Text(source));
  EXPECT_EQ(FTask.Messages[1].rfind("1 s ", 0), 0u);
  EXPECT_GT(FTask.Messages[1].size(), 4u);
  EXPECT_EQ(rasteriser.Pages().ImageCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableDocumentTest,
                         ::testing::Values("empty.pdf", "text.pdf", "truncated.pdf", "missing.pdf"),
                         [](const auto& testInfo) {
                           std::string name = testInfo.param;
                           return name.substr(0, name.find('.'));
                         });

// ---- the conversion job on the real library ----------------------------------------------

class ConversionJobTest : public RealLibraryTest {
 protected:
  // Runs the task body for `source`; with `stopAfterMs` >= 0 another thread asks the task to
  // terminate after that time. Returns the messages (progress left out).
  TLines RunJob(const QString& source, int stopAfterMs = -1) {
    FJob.Params[QStringLiteral("source")] = source;
    FJob.Params[QStringLiteral("tempsavename")] = Tiff();
    FJob.Params[QStringLiteral("newfilename")] = Path("out_OCR.pdf");
    std::thread worker([this] { PDF2TiffTaskBody(FJob); });
    if (stopAfterMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
      FJob.Stop = true;
    }
    worker.join();
    return FJob.Sent();
  }
  QString Tiff() const { return Path("job.tif"); }
  QString Plain(const zelvan::fixtures::TPlainPdf& document, const char* name) {
    const QString path = Path(name);
    EXPECT_TRUE(document.Write(path.toStdString()));
    return path;
  }
  static bool IsJobRequest(const std::string& line) { return line.rfind("4 ", 0) == 0; }

  TJobTask FJob;
};

TEST_F(ConversionJobTest, WholeDocumentEndsInTheJobRequest) {
  const QString source = Fixture("multipage.pdf");
  const TLines sent = RunJob(source);
  ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
  EXPECT_EQ(sent[0], Text(source));
  EXPECT_EQ(sent[1], Number(2, 4));
  EXPECT_TRUE(IsJobRequest(sent[2]));
  EXPECT_EQ(ReadTiffFile(Tiff(), false).Pages.size(), 4u);
}

// A page that fails part-way fails the whole job: one message naming the page, no TIFF
// with the pages before it, no job request.
TEST_F(ConversionJobTest, PageThatFailsPartWayFailsTheJob) {
  const QString source = Plain(zelvan::fixtures::DamagedPage(3, 2), "damaged.pdf");
  const TLines sent = RunJob(source);
  EXPECT_EQ(sent,
            (TLines{Text(source), Number(2, 3),
                    Text(QStringLiteral("Page 2 of 3 could not be rendered: The PDF is nested "
                                        "too deeply to be read (exception stack overflow!)"))}));
  EXPECT_FALSE(QFile::exists(Tiff()));
}

// A file cut short (its pages' images stored last): every page is kept, and each page that
// lost part of its content is named in a line of its own right after it was stored; the job
// goes on to the TIFF and the job request.
TEST_F(ConversionJobTest, PagesThatLostContentAreKeptAndNamed) {
  const QString source = Path("cut.pdf");
  ASSERT_TRUE(zelvan::fixtures::WriteBytes(source.toStdString(),
                                           zelvan::fixtures::ImagePagesCutShort(5, 2)));
  TLines sent = RunJob(source);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(IsJobRequest(sent.back())) << sent.back();
  sent.pop_back();
  TLines expected = {Text(source), Number(2, 5)};
  for (int k = 3; k <= 5; ++k)
    expected.push_back(Text(QStringLiteral("Page %1 of 5: part of its content could not be read "
                                           "(the PDF is damaged); it is rendered without it")
                                .arg(k)));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(ReadTiffFile(Tiff(), false).Pages.size(), 5u);
}

struct TMakerCase {
  const char* File;
  bool Ours;
};

class SearchablePdfOfOursTest : public ::testing::TestWithParam<TMakerCase> {};

// Told by the document information our engine writes (its object in a compressed object
// stream); a file that cannot be read is not ours (the rendering says why).
TEST_P(SearchablePdfOfOursTest, IsToldByTheDocumentInformation) {
  EXPECT_EQ(IsSearchablePdfOfOurs(Fixture(GetParam().File)), GetParam().Ours);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SearchablePdfOfOursTest,
    ::testing::Values(TMakerCase{"ours_producer.pdf", true}, TMakerCase{"ours_creator.pdf", true},
                      TMakerCase{"others.pdf", false}, TMakerCase{"text_en.pdf", false},
                      TMakerCase{"encrypted.pdf", false}, TMakerCase{"text.pdf", false},
                      TMakerCase{"truncated.pdf", false}, TMakerCase{"missing.pdf", false}),
    [](const auto& testInfo) {
      std::string name = testInfo.param.File;
      return name.substr(0, name.find('.'));
    });

struct TPlainReasonCase {
  const char* EngineText;
  const char* Shown;
};

class PlainReasonTest : public ::testing::TestWithParam<TPlainReasonCase> {};

// The engine's words stay, in parentheses, after a lead in plain words.
TEST_P(PlainReasonTest, LeadsWithPlainWords) {
  EXPECT_EQ(PlainReason(QString::fromUtf8(GetParam().EngineText)),
            QString::fromUtf8(GetParam().Shown));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PlainReasonTest,
    ::testing::Values(
        TPlainReasonCase{"too many color components (536870913 > 32)",
                         "The PDF is damaged (too many color components (536870913 > 32))"},
        TPlainReasonCase{"cycle in page tree", "The PDF is damaged (cycle in page tree)"},
        TPlainReasonCase{"invalid key in dict", "The PDF is damaged (invalid key in dict)"},
        TPlainReasonCase{"no objects found", "Not a PDF file (no objects found)"},
        TPlainReasonCase{"something new", "something new"}));

struct TBrokenCase {
  const char* Name;
  std::string Bytes;    // the file's content; empty name: the fixture below
  const char* Fixture;  // a generated test document instead
  TLines After;         // messages after the path
};

class BrokenInputTest : public ConversionJobTest,
                        public ::testing::WithParamInterface<TBrokenCase> {};

// Each broken input gives exactly one clear line after the path: no "No Images" after it,
// no TIFF and no job request.
TEST_P(BrokenInputTest, GivesOnePlainReasonAndNothingElse) {
  QString source;
  if (GetParam().Fixture != nullptr) {
    source = Fixture(GetParam().Fixture);
  } else {
    source = Path("input.pdf");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(GetParam().Bytes.data(), static_cast<qint64>(GetParam().Bytes.size()));
  }
  TLines expected = {Text(source)};
  expected.insert(expected.end(), GetParam().After.begin(), GetParam().After.end());
  EXPECT_EQ(RunJob(source), expected);
  EXPECT_FALSE(QFile::exists(Tiff()));
}

std::string Truncated() {
  zelvan::fixtures::TPlainPdf document;
  document.AddPage(612, 792, "72 72 m 540 720 l S");
  const std::string bytes = document.Bytes();
  return bytes.substr(0, bytes.size() / 2);
}
std::string Nested(const char* open) {
  std::string body = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages ";
  for (int i = 0; i < 100000; ++i) body += open;
  return body + " >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

const QString kNoPageTree = QStringLiteral("The PDF has no pages to read (cannot find page tree)");

INSTANTIATE_TEST_SUITE_P(
    Inputs, BrokenInputTest,
    ::testing::Values(
        TBrokenCase{"TextFile",
                    "hello, this is plain text\n",
                    nullptr,
                    {Text(QStringLiteral("Not a PDF file (no objects found)"))}},
        TBrokenCase{"EmptyFile",
                    "",
                    nullptr,
                    {Text(QStringLiteral("The file is empty (cannot tell in file)"))}},
        TBrokenCase{"Truncated",
                    Truncated(),
                    nullptr,
                    {Text(QStringLiteral("The PDF is damaged (invalid key in dict)"))}},
        TBrokenCase{"NestedArrays", Nested("["), nullptr, {Text(kNoPageTree)}},
        TBrokenCase{"NestedDictionaries", Nested("<< /A "), nullptr, {Text(kNoPageTree)}},
        TBrokenCase{"NoPageTree",
                    "%PDF-1.7\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R "
                    ">>\n%%EOF\n",
                    nullptr,
                    {Text(kNoPageTree)}},
        TBrokenCase{"PageTreeCycle",
                    zelvan::fixtures::PdfFileBytes("1.7",
                                                   {"<< /Type /Catalog /Pages 2 0 R >>",
                                                    "<< /Type /Pages /Kids [2 0 R] /Count 1 >>"},
                                                   1),
                    nullptr,
                    {Number(2, 1), Text(QStringLiteral("Page 1 of 1 could not be rendered: The PDF "
                                                       "is damaged (cycle in page tree)"))}},
        TBrokenCase{"Encrypted", "", "encrypted.pdf", {Text(kTextEncrypted)}},
        TBrokenCase{"ZeroPages", "", "zeropages.pdf", {Number(2, 0), Text(kTextNoPages)}}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

struct THeavyCase {
  const char* Name;
  zelvan::fixtures::TPlainPdf (*Make)();
};

class CancelTest : public ConversionJobTest, public ::testing::WithParamInterface<THeavyCase> {};

// A termination request stops the rasteriser inside a page that takes MuPDF many seconds: the
// job ends without a failure text, a TIFF or a job request.
TEST_P(CancelTest, TerminationInsideAHeavyPageLeavesNothingBehind) {
  const QString source = Plain(GetParam().Make(), "heavy.pdf");
  const TLines sent = RunJob(source, 300);
  EXPECT_EQ(sent.front(), Text(source));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_NE(sent[i].rfind("1 ", 0), 0u) << sent[i];  // no failure text
    EXPECT_FALSE(IsJobRequest(sent[i]));
  }
  EXPECT_FALSE(QFile::exists(Tiff()));

  // The rasteriser itself answers "not rendered" and adds no page.
  TJobTask task;
  TConversionMessages messages(task);
  TPDFToTiff rasteriser;
  rasteriser.Progress = &messages;
  bool rendered = true;
  std::thread worker([&] { rendered = rasteriser.PDFRenderFromFile(source); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  task.Stop = true;
  worker.join();
  EXPECT_FALSE(rendered);
  EXPECT_EQ(rasteriser.Pages().ImageCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HeavyPages, CancelTest,
    ::testing::Values(THeavyCase{"Annotations",
                                 [] { return zelvan::fixtures::ManyAnnotations(3000); }},
                      THeavyCase{"Strokes", [] { return zelvan::fixtures::ManyStrokes(400000); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// A page too large for 300 dpi is rendered at the highest whole resolution that fits the
// layer's limits (32000 pixels a side, 150 megapixels), the TIFF keeps that resolution and
// the user is told; other pages stay at 300 dpi.
TEST_F(RealLibraryTest, HugePagesAreRenderedAtTheResolutionThatFits) {
  zelvan::fixtures::TPlainPdf document;
  // A tiny bilevel image keeps the huge pages bilevel, and the test's memory small.
  const int image = document.AddStream(std::string(8, '\x55'),
                                       "/Type /XObject /Subtype /Image /Width 8 /Height 8 "
                                       "/ColorSpace /DeviceGray /BitsPerComponent 1 ");
  const std::string resources =
      "/Resources << /XObject << /I " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >> ";
  const std::string draw = "q 50 0 0 50 72 72 cm /I Do Q";
  document.AddPage(612, 792, draw, resources);
  document.AddPage(612, 8400, draw, resources);   // 35,000 pixels at 300 dpi
  document.AddPage(1800, 3600, draw, resources);  // a 25 x 50 inch poster: 112.5 MP at 300 dpi
  const QString source = Path("huge.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));

  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  EXPECT_EQ(
      std::count(FTask.Messages.begin(), FTask.Messages.end(),
                 Text(QStringLiteral("Page 2 is too large for 300 dpi; rendered at 274 dpi"))),
      1);
  EXPECT_EQ(
      std::count_if(FTask.Messages.begin(), FTask.Messages.end(),
                    [](const std::string& line) { return line.find("too large") != line.npos; }),
      1);
  rasteriser.SaveTiff(Path("huge.tif"), FMessages);
  const TReadFile file = ReadTiffFile(Path("huge.tif"), false);
  ASSERT_EQ(file.Pages.size(), 3u);
  struct TExpected {
    float Dpi;
    uint32_t Width, Height;
  };
  const TExpected expected[] = {{300, 2550, 3300}, {274, 2329, 31967}, {300, 7500, 15000}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(file.Pages[i].XResolution, expected[i].Dpi) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].YResolution, expected[i].Dpi) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].Width, expected[i].Width) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].Height, expected[i].Height) << "page " << i + 1;
    EXPECT_LE(file.Pages[i].Width, 32000u);
    EXPECT_LE(file.Pages[i].Height, 32000u);
    EXPECT_LE(uint64_t{file.Pages[i].Width} * file.Pages[i].Height, 150'000'000u);
  }
}

// Pages that are one scan over the whole page keep the scan's resolution and pixels (a
// bilevel one bit for bit), with no note of a reduced resolution; the stamp on page 1 does
// not change that. A page with a scan that does not cover it stays at 300 dpi.
TEST_F(RealLibraryTest, ScansKeepTheirOwnResolution) {
  zelvan::fixtures::TPlainPdf document;
  // 1-bit stripes, 4 pixels wide, alternately black and white across the page.
  const auto stripes = [](int width, int height) {
    return std::string(static_cast<std::size_t>((width + 7) / 8 * height), '\x0F');
  };
  const int bilevel = document.AddStream(stripes(400, 500),
                                         "/Type /XObject /Subtype /Image /Width 400 /Height 500 "
                                         "/ColorSpace /DeviceGray /BitsPerComponent 1 ");
  const int gray = document.AddStream(std::string(150 * 200, '\x80'),
                                      "/Type /XObject /Subtype /Image /Width 150 /Height 200 "
                                      "/ColorSpace /DeviceGray /BitsPerComponent 8 ");
  const auto resources = [](int image) {
    return "/Resources << /XObject << /I " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >> ";
  };
  document.AddPage(144, 180, "q 144 0 0 180 0 0 cm /I Do Q", resources(bilevel));  // 200 dpi
  document.AddPage(144, 192, "q 144 0 0 192 0 0 cm /I Do Q", resources(gray));     // 75 dpi
  document.AddPage(144, 180, "q 72 0 0 90 36 45 cm /I Do Q", resources(bilevel));  // in a margin
  const QString source = Path("scans.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));

  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  for (const std::string& line : FTask.Messages)
    EXPECT_EQ(line.find("too large"), line.npos) << line;
  rasteriser.SaveTiff(Path("scans.tif"), FMessages);
  const TReadFile file = ReadTiffFile(Path("scans.tif"));
  ASSERT_EQ(file.Pages.size(), 3u);
  struct TExpected {
    float Dpi;
    uint32_t Width, Height;
  };
  const TExpected expected[] = {{200, 400, 500}, {75, 150, 200}, {300, 600, 750}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(file.Pages[i].XResolution, expected[i].Dpi) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].YResolution, expected[i].Dpi) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].Width, expected[i].Width) << "page " << i + 1;
    EXPECT_EQ(file.Pages[i].Height, expected[i].Height) << "page " << i + 1;
  }
  // The bilevel scan, bit for bit, outside the stamp's strip along the bottom (the stored page
  // is min-is-white: the source's black samples are its set bits).
  const TReadPage& page = file.Pages[0];
  ASSERT_EQ(page.Pixels.size(), std::size_t{50} * 500);
  int differing = 0;
  for (std::size_t y = 0; y < 460; ++y)
    for (std::size_t x = 0; x < 50; ++x)
      if (page.Pixels[y * 50 + x] != 0xF0) ++differing;
  EXPECT_EQ(differing, 0);
}

// A raster file opened as a document reaches the PDF layer decoded to 8-bit gray. One whose
// samples are all black or white (a fax's G4 TIFF at 204 x 98 dpi, a bilevel PGM) is drawn and
// stored as the bilevel page it was, bit for bit at its own resolutions; a gray one stays gray.
TEST_F(RealLibraryTest, BilevelImageFilesStayBilevel) {
  // The fax: 408 x 196 pixels of 4-pixel stripes at 204 x 98 dpi, two inches square.
  const QString fax = Path("fax.tif");
  {
    TIFF* tif = TIFFOpen(fax.toLocal8Bit().constData(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 408);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 196);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 98.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 196);
    std::vector<uint8_t> row(51, 0x0F);  // min-is-white: the set bits are black
    for (uint32_t y = 0; y < 196; ++y) ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
    TIFFClose(tif);
  }
  const auto writePgm = [this](const char* name, char sample) {
    QByteArray pgm = "P5\n300 200\n255\n";
    for (int i = 0; i < 300 * 200; ++i) pgm.append((i / 300) % 20 < 4 ? '\0' : sample);
    QFile file(Path(name));
    return file.open(QIODevice::WriteOnly) && file.write(pgm) == pgm.size();
  };
  ASSERT_TRUE(writePgm("bilevel.pgm", '\xFF'));
  ASSERT_TRUE(writePgm("gray.pgm", '\x80'));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  for (const char* name : {"fax.tif", "bilevel.pgm", "gray.pgm"})
    ASSERT_TRUE(rasteriser.PDFRenderFromFile(Path(name))) << name;
  ASSERT_TRUE(rasteriser.SaveTiff(Path("images.tif"), FMessages));
  const TReadFile file = ReadTiffFile(Path("images.tif"));
  ASSERT_EQ(file.Pages.size(), 3u);
  const TReadPage& page = file.Pages[0];
  EXPECT_EQ(page.Compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(page.XResolution, 204);
  EXPECT_EQ(page.YResolution, 98);
  ASSERT_EQ(page.Width, 408u);
  ASSERT_EQ(page.Height, 196u);
  // Bit for bit, outside the stamp's strip along the bottom.
  ASSERT_EQ(page.Pixels.size(), std::size_t{51} * 196);
  int differing = 0;
  for (std::size_t y = 0; y < 180; ++y)
    for (std::size_t x = 0; x < 51; ++x)
      if (page.Pixels[y * 51 + x] != 0x0F) ++differing;
  EXPECT_EQ(differing, 0);
  EXPECT_EQ(file.Pages[1].Compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(file.Pages[1].BitsPerSample, 1);
  EXPECT_EQ(file.Pages[2].Compression, COMPRESSION_JPEG);
  EXPECT_EQ(file.Pages[2].BitsPerSample, 8);
}

// The raw strip of every page of a TIFF file (one strip per page).
std::vector<std::string> RawStrips(const QString& path) {
  std::vector<std::string> strips;
  TIFF* tif = TIFFOpen(path.toLocal8Bit().constData(), "r");
  if (tif == nullptr) return strips;
  do {
    std::string strip(static_cast<std::size_t>(TIFFRawStripSize(tif, 0)), '\0');
    TIFFReadRawStrip(tif, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
    strips.push_back(strip);
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return strips;
}

// `samples` (gray or RGB rows one after the other) as a JPEG file's bytes at `quality`: colour
// as YCbCr with its chroma halved both ways (libjpeg's default), or as RGB untransformed;
// baseline or progressive.
std::string EncodeJpeg(const std::string& samples, int width, int height, bool colour, int quality,
                       bool progressive = false, bool rgb = false) {
  const int components = colour ? 3 : 1;
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (rgb) jpeg_set_colorspace(&info, JCS_RGB);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  const std::size_t rowBytes = static_cast<std::size_t>(width * components);
  for (int y = 0; y < height; ++y) {
    // libjpeg does not write through the row pointer.
    auto* row = reinterpret_cast<JSAMPLE*>(const_cast<char*>(samples.data())) +
                static_cast<std::size_t>(y) * rowBytes;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  std::free(out);
  return bytes;
}

// A scan-like image as a JPEG file's bytes: rows of dark bars on a light ground with a red
// (or mid-gray) bar, gray or colour (as YCbCr, or as RGB untransformed), baseline or
// progressive.
std::string ScanJpeg(int width, int height, bool colour, bool progressive, bool rgb = false) {
  const int components = colour ? 3 : 1;
  std::string samples;
  samples.reserve(static_cast<std::size_t>(width * height * components));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool bar = (y / 6) % 4 == 0 && (x / 9) % 5 != 0 && x > 15 && x < width - 15;
      const bool red = y > height - 30 && y < height - 20 && x > 15 && x < width / 2;
      for (int c = 0; c < components; ++c)
        samples += static_cast<char>(bar ? 20 : red ? (c == 0 ? 200 : 40) : 230 + (x + y) % 20);
    }
  }
  return EncodeJpeg(samples, width, height, colour, 75, progressive, rgb);
}

// A page that is one baseline JPEG scan drawn at its own resolution, upright over the whole
// page or turned by a little, goes into the TIFF as the JPEG's own bytes (a stamped one with the
// stamp's blocks drawn anew); a progressive one is drawn and encoded as every other page. One
// whose data is cut short keeps it as it is too: readers draw it as they draw the source's, and
// the library reports nothing amiss. Every page stays readable.
TEST_F(RealLibraryTest, JpegScansKeepTheirBytes) {
  struct TCase {
    const char* Name;
    bool Colour, Progressive;
    std::string Placement;
    bool Kept;
    bool CutShort = false;
  };
  // 300 x 375 pixels on 144 x 180 points: 150 dpi.
  const TCase cases[] = {
      {"stamped (page 1)", true, false, "144 0 0 180 0 0", false},
      {"colour", true, false, "144 0 0 180 0 0", true},
      {"gray", false, false, "144 0 0 180 0 0", true},
      {"turned by 2 degrees", true, false, "143.912 5.026 -6.282 179.890 3.185 -2.458", true},
      {"progressive", true, true, "144 0 0 180 0 0", false},
      {"cut short", true, false, "144 0 0 180 0 0", true, true},
      {"gray, cut short", false, false, "144 0 0 180 0 0", true, true},
  };
  zelvan::fixtures::TPlainPdf document;
  std::vector<std::string> jpegs;
  for (const TCase& c : cases) {
    jpegs.push_back(ScanJpeg(300, 375, c.Colour, c.Progressive));
    ASSERT_FALSE(jpegs.back().empty());
    if (c.CutShort) jpegs.back().resize(jpegs.back().size() * 2 / 3);
    const int image = document.AddStream(
        jpegs.back(), std::string("/Type /XObject /Subtype /Image /Width 300 /Height 375 ") +
                          (c.Colour ? "/ColorSpace /DeviceRGB " : "/ColorSpace /DeviceGray ") +
                          "/BitsPerComponent 8 /Filter /DCTDecode ");
    document.AddPage(
        144, 180, "q " + c.Placement + " cm /I Do Q",
        "/Resources << /XObject << /I " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >> ");
  }
  const QString source = Path("jpegs.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  EXPECT_EQ(FTask.Messages, RenderMessages(source, static_cast<int>(std::size(cases))));
  ASSERT_TRUE(rasteriser.SaveTiff(Path("jpegs.tif"), FMessages));

  const std::vector<std::string> strips = RawStrips(Path("jpegs.tif"));
  const TReadFile file = ReadTiffFile(Path("jpegs.tif"));
  EXPECT_EQ(file.Errors, "");
  ASSERT_EQ(strips.size(), std::size(cases));
  ASSERT_EQ(file.Pages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const TReadPage& page = file.Pages[i];
    EXPECT_EQ(page.Compression, COMPRESSION_JPEG);
    EXPECT_EQ(strips[i] == jpegs[i], cases[i].Kept);
    EXPECT_EQ(page.SamplesPerPixel, cases[i].Colour ? 3 : 1);
    EXPECT_EQ(page.XResolution, 150);
    // Turned, it says where it lies on its page.
    EXPECT_EQ(page.Placement.has_value(), i == 3);
    // Decoded, the text rows are dark where they were written.
    ASSERT_FALSE(page.Pixels.empty());
    int dark = 0;
    for (uint8_t value : page.Pixels) dark += value < 100 ? 1 : 0;
    EXPECT_GT(dark, 500);
  }
}

// A 16-colour palette scan of 4 x 3 inches on 288 x 216 points at `dpi`, 4 bits a pixel:
// colour patches above a white margin at the bottom, where the stamp goes.
struct TPaletteScan {
  int Dpi;
  int Width() const { return 4 * Dpi; }
  int Height() const { return 3 * Dpi; }
  static std::array<uint8_t, 3> Colour(int i) {
    if (i == 15) return std::array<uint8_t, 3>{255, 255, 255};
    return std::array<uint8_t, 3>{static_cast<uint8_t>(i * 16), static_cast<uint8_t>(250 - i * 12),
                                  static_cast<uint8_t>((i * 37) % 256)};
  }
  int Index(int x, int y) const {
    return y * 450 >= 380 * Height() ? 15 : (x * 150 / Dpi / 7 + (y * 150 / Dpi / 5) * 3) % 15;
  }
  // Where the stamp may draw, in the scan's pixels: right of 100 points, below 192 points.
  bool StampArea(int x, int y) const { return x * 150 >= 208 * Dpi && y * 150 >= 400 * Dpi; }
  // Adds the scan as an image, returning its object number.
  int AddTo(zelvan::fixtures::TPlainPdf& document) const {
    std::string indices, hex = "<";
    for (int y = 0; y < Height(); ++y)
      for (int x = 0; x < Width(); x += 2)
        indices += static_cast<char>(Index(x, y) << 4 | Index(x + 1, y));
    for (int i = 0; i < 16; ++i)
      for (uint8_t value : Colour(i)) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", value);
        hex += digits;
      }
    return document.AddStream(
        indices, "/Type /XObject /Subtype /Image /Width " + std::to_string(Width()) + " /Height " +
                     std::to_string(Height()) + " /ColorSpace [/Indexed /DeviceRGB 15 " + hex +
                     ">] /BitsPerComponent 4 ");
  }
  // Adds the same pixels as 8-bit RGB samples: no palette scan.
  int AddAsRgbTo(zelvan::fixtures::TPlainPdf& document) const {
    std::string samples;
    for (int y = 0; y < Height(); ++y)
      for (int x = 0; x < Width(); ++x)
        for (uint8_t value : Colour(Index(x, y))) samples += static_cast<char>(value);
    return document.AddStream(
        samples, "/Type /XObject /Subtype /Image /Width " + std::to_string(Width()) + " /Height " +
                     std::to_string(Height()) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 ");
  }
};

std::string ImageResources(int image) {
  return "/Resources << /XObject << /I " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >> ";
}

// Checks two pages of `scan` as stored: palette pages of its very pixels, page 1 with the
// stamp drawn solid in black over them, the stamp's only colour, so that the scan's colours
// and black are all page 1 holds.
void ExpectPaletteScanPages(const std::vector<TReadPage>& pages, const TPaletteScan& scan) {
  const auto w = static_cast<uint32_t>(scan.Width());
  const auto h = static_cast<uint32_t>(scan.Height());
  const std::array<uint8_t, 3> black{0, 0, 0};
  for (std::size_t p = 0; p < 2; ++p) {
    SCOPED_TRACE(std::to_string(scan.Dpi) + " dpi, scan page " + std::to_string(p + 1));
    const TReadPage& page = pages[p];
    EXPECT_EQ(page.Photometric, PHOTOMETRIC_PALETTE);
    EXPECT_EQ(page.Compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(page.Predictor, PREDICTOR_NONE);
    EXPECT_EQ(page.Strips, 1u);
    EXPECT_EQ(page.XResolution, scan.Dpi);
    EXPECT_EQ(page.BitsPerSample, p == 0 ? 8 : 4);  // the stamp's black is the 17th colour
    ASSERT_EQ(page.Width, w);
    ASSERT_EQ(page.Height, h);
    ASSERT_EQ(page.Pixels.size(), std::size_t{w} * h * 3);
    int outside = 0, foreign = 0, blackened = 0;
    for (int y = 0; y < scan.Height(); ++y)
      for (int x = 0; x < scan.Width(); ++x) {
        const std::array<uint8_t, 3> expected = TPaletteScan::Colour(scan.Index(x, y));
        const uint8_t* got =
            &page.Pixels[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 3];
        const bool same = std::equal(expected.begin(), expected.end(), got);
        const bool isBlack = std::equal(black.begin(), black.end(), got);
        const bool stampArea = p == 0 && scan.StampArea(x, y);
        if (!same && !stampArea) ++outside;
        if (stampArea && !same && !isBlack) ++foreign;
        if (stampArea && isBlack) ++blackened;
      }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(foreign, 0);  // no shade of the stamp's edges
    if (p == 0) {
      // 34 letters of 7-point Courier: a dozen pixels and more each (20 to 30 as drawn).
      EXPECT_GT(blackened, 3 * scan.Dpi);
    }
  }
}

// A page of at most 256 colours is stored losslessly as a palette page (Deflate, the fewest
// bits an index that hold its colours) that decodes to exactly the pixels drawn; the stamp on
// page 1 keeps a 16-colour palette scan a palette page. A page of 257 colours is stored lossy:
// this one, whose colour changes at every pixel as a scanner's grain does, as JPEG 2000.
TEST_F(RealLibraryTest, PagesOfFewColoursAreStoredAsPalettes) {
  zelvan::fixtures::TPlainPdf document;
  const TPaletteScan scan{150};
  const int scanImage = scan.AddTo(document);
  document.AddPage(288, 216, "q 288 0 0 216 0 0 cm /I Do Q", ImageResources(scanImage));  // stamped
  document.AddPage(288, 216, "q 288 0 0 216 0 0 cm /I Do Q", ImageResources(scanImage));

  // RGB images of n colours, 150 x 75 pixels on 72 x 36 points.
  const auto manyColour = [](int k) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(k % 256),
                                  static_cast<uint8_t>(k / 256 * 128), 77};
  };
  struct TCase {
    int Colours;
    uint16_t Bits;  // 0: stored as JPEG
  };
  const TCase cases[] = {{2, 1}, {4, 2}, {16, 4}, {256, 8}, {257, 0}};
  for (const TCase& c : cases) {
    std::string samples;
    for (int i = 0; i < 150 * 75; ++i)
      for (uint8_t value : manyColour(i % c.Colours)) samples += static_cast<char>(value);
    const int image = document.AddStream(
        samples,
        "/Type /XObject /Subtype /Image /Width 150 /Height 75 /ColorSpace /DeviceRGB "
        "/BitsPerComponent 8 ");
    document.AddPage(72, 36, "q 72 0 0 36 0 0 cm /I Do Q", ImageResources(image));
  }
  const QString source = Path("palettes.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  ASSERT_TRUE(rasteriser.SaveTiff(Path("palettes.tif"), FMessages));
  const std::vector<TReadPage> pages = ReadTiffFile(Path("palettes.tif")).Pages;
  ASSERT_EQ(pages.size(), 2 + std::size(cases));

  ExpectPaletteScanPages(pages, scan);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(std::to_string(cases[i].Colours) + " colours");
    const TReadPage& page = pages[2 + i];
    ASSERT_EQ(page.Width, 150u);
    ASSERT_EQ(page.Height, 75u);
    EXPECT_EQ(page.XResolution, 150);
    if (cases[i].Bits == 0) {
      EXPECT_EQ(page.Compression, COMPRESSION_JP2000);
      EXPECT_EQ(page.Photometric, PHOTOMETRIC_RGB);
      continue;
    }
    EXPECT_EQ(page.Photometric, PHOTOMETRIC_PALETTE);
    EXPECT_EQ(page.Compression, COMPRESSION_ADOBE_DEFLATE);
    EXPECT_EQ(page.BitsPerSample, cases[i].Bits);
    std::vector<uint8_t> expected;
    for (int k = 0; k < 150 * 75; ++k)
      for (uint8_t value : manyColour(k % cases[i].Colours)) expected.push_back(value);
    EXPECT_TRUE(page.Pixels == expected);
  }
}

// At 200 dpi the stamp's anti-aliased edges over the white margin alone would take page 1 of a
// 16-colour palette scan past 256 colours; drawn solid, it stays a palette page of the scan's
// colours and black, at the scan's own resolution.
TEST_F(RealLibraryTest, AStampedPaletteScanAt200DpiStaysAPalettePage) {
  zelvan::fixtures::TPlainPdf document;
  const TPaletteScan scan{200};
  const int scanImage = scan.AddTo(document);
  document.AddPage(288, 216, "q 288 0 0 216 0 0 cm /I Do Q", ImageResources(scanImage));
  document.AddPage(288, 216, "q 288 0 0 216 0 0 cm /I Do Q", ImageResources(scanImage));
  const QString source = Path("palette200.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  ASSERT_TRUE(rasteriser.SaveTiff(Path("palette200.tif"), FMessages));
  const std::vector<TReadPage> pages = ReadTiffFile(Path("palette200.tif")).Pages;
  ASSERT_EQ(pages.size(), 2u);
  ExpectPaletteScanPages(pages, scan);
}

// The same scan with its colours as RGB samples is no palette scan: the stamp on its page 1
// keeps its anti-aliased edges, shades of the margin's white.
TEST_F(RealLibraryTest, TheStampOnAnRgbScanKeepsItsShades) {
  zelvan::fixtures::TPlainPdf document;
  const TPaletteScan scan{150};
  document.AddPage(288, 216, "q 288 0 0 216 0 0 cm /I Do Q",
                   ImageResources(scan.AddAsRgbTo(document)));
  const QString source = Path("rgbscan.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  ASSERT_TRUE(rasteriser.SaveTiff(Path("rgbscan.tif"), FMessages));
  const std::vector<TReadPage> pages = ReadTiffFile(Path("rgbscan.tif")).Pages;
  ASSERT_EQ(pages.size(), 1u);
  const TReadPage& page = pages[0];
  ASSERT_EQ(page.Width, static_cast<uint32_t>(scan.Width()));
  ASSERT_EQ(page.Height, static_cast<uint32_t>(scan.Height()));
  ASSERT_EQ(page.Pixels.size(), page.Width * std::size_t{page.Height} * 3);
  // At 150 dpi the stamp's shades still fit a palette: the page is stored losslessly.
  EXPECT_EQ(page.Photometric, PHOTOMETRIC_PALETTE);
  std::set<std::array<uint8_t, 3>> shades;
  for (int y = 0; y < scan.Height(); ++y)
    for (int x = 0; x < scan.Width(); ++x) {
      const uint8_t* got =
          &page.Pixels[(static_cast<std::size_t>(y) * page.Width + static_cast<std::size_t>(x)) *
                       3];
      const std::array<uint8_t, 3> colour{got[0], got[1], got[2]};
      if (scan.StampArea(x, y) && colour != TPaletteScan::Colour(scan.Index(x, y)))
        shades.insert(colour);
    }
  EXPECT_GT(shades.size(), 50u);
}

// A JPEG's pixels as libjpeg decodes them, gray or RGB, each MCU's from its own blocks alone
// (subsampled colour is not smoothed across MCUs).
std::vector<uint8_t> DecodeJpeg(const std::string& bytes, int& width, int& height) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  width = static_cast<int>(info.output_width);
  height = static_cast<int>(info.output_height);
  const std::size_t rowBytes =
      std::size_t{info.output_width} * static_cast<std::size_t>(info.output_components);
  std::vector<uint8_t> pixels(rowBytes * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + rowBytes * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return pixels;
}

// Page 1 of a JPEG scan carries the stamp: its stored JPEG decodes exactly as the scan outside
// the MCUs the stamp touches (the scan's own blocks), shows the stamp, and is about the scan's
// size; page 2, unstamped, is the scan's own bytes.
TEST_F(RealLibraryTest, AStampedJpegScanKeepsItsBlocksOutsideTheStamp) {
  struct TCase {
    const char* Name;
    bool Colour, Rgb;
  };
  for (const TCase& kind : {TCase{"colour", true, false}, TCase{"gray", false, false},
                            TCase{"colour untransformed", true, true}}) {
    SCOPED_TRACE(kind.Name);
    const bool colour = kind.Colour;
    // 600 x 450 pixels on 288 x 216 points: 150 dpi, with MCUs cut short at the right and
    // bottom edges (colour in YCbCr: 16-pixel MCUs).
    const std::string jpeg = ScanJpeg(600, 450, colour, false, kind.Rgb);
    zelvan::fixtures::TPlainPdf document;
    const int image = document.AddStream(
        jpeg, std::string("/Type /XObject /Subtype /Image /Width 600 /Height 450 ") +
                  (colour ? "/ColorSpace /DeviceRGB " : "/ColorSpace /DeviceGray ") +
                  "/BitsPerComponent 8 /Filter /DCTDecode ");
    for (int page = 0; page < 2; ++page)
      document.AddPage(
          288, 216, "q 288 0 0 216 0 0 cm /I Do Q",
          "/Resources << /XObject << /I " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >> ");
    const QString source = Path("stamped-jpeg.pdf");
    ASSERT_TRUE(document.Write(source.toStdString()));
    TPDFToTiff rasteriser;
    rasteriser.Progress = &FMessages;
    ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
    ASSERT_TRUE(rasteriser.SaveTiff(Path("stamped-jpeg.tif"), FMessages));
    const std::vector<std::string> strips = RawStrips(Path("stamped-jpeg.tif"));
    ASSERT_EQ(strips.size(), 2u);
    EXPECT_EQ(strips[1], jpeg);
    EXPECT_NE(strips[0], jpeg);
    EXPECT_LE(strips[0].size(), jpeg.size() * 21 / 20);

    int width = 0, height = 0, sourceWidth = 0, sourceHeight = 0;
    const std::vector<uint8_t> stored = DecodeJpeg(strips[0], width, height);
    const std::vector<uint8_t> scan = DecodeJpeg(jpeg, sourceWidth, sourceHeight);
    ASSERT_EQ(width, 600);
    ASSERT_EQ(height, 450);
    ASSERT_EQ(stored.size(), scan.size());
    // The stamp (Courier 7 pt from 180 points left of the right edge, its baseline 7 points
    // up) lies within x 225..600 and the bottom 30 rows: whole 16-pixel MCUs around it, and
    // a row and a column of MCUs more for the glyphs' bounds.
    const int components = colour ? 3 : 1;
    int outside = 0, inside = 0, darkened = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const bool stampMcus = x >= 208 && y >= 400;
        for (int c = 0; c < components; ++c) {
          const auto i = static_cast<std::size_t>((y * width + x) * components + c);
          if (stored[i] == scan[i]) continue;
          ++(stampMcus ? inside : outside);
          if (stampMcus && stored[i] + 100 < scan[i]) ++darkened;
        }
      }
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 0);
    EXPECT_GT(darkened, 100);  // the stamp's glyphs, on the scan's light ground
  }
}

// A JPEG scan placed turned keeps its bytes on page 2 and says where it lies; on page 1 the
// stamp lies partly beyond the scan, so the scan's grid is widened by whole MCUs to hold it and
// the scan's own blocks keep their places in it: it decodes exactly as the scan outside the
// MCUs the stamp touches.
TEST_F(RealLibraryTest, ATurnedJpegScanKeepsItsBlocksInAGridWidenedForTheStamp) {
  // 600 x 450 pixels on 288 x 216 points (150 dpi), turned by 3 degrees about the page's
  // centre (cos 3 = 0.99863, sin 3 = 0.05234): its lower edge rises 7 points at the stamp's
  // right end, so the stamp lies partly below it.
  const std::string cm = "287.605 15.074 -11.305 215.704 5.85 -7.389";
  const std::string jpeg = ScanJpeg(600, 450, true, false);
  zelvan::fixtures::TPlainPdf document;
  const int image = document.AddStream(jpeg,
                                       "/Type /XObject /Subtype /Image /Width 600 /Height "
                                       "450 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                                       "/Filter /DCTDecode ");
  for (int page = 0; page < 2; ++page)
    document.AddPage(
        288, 216, "q " + cm + " cm /I Do Q",
        "/Resources << /XObject << /I " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >> ");
  const QString source = Path("turned-jpeg.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  ASSERT_TRUE(rasteriser.SaveTiff(Path("turned-jpeg.tif"), FMessages));
  const std::vector<std::string> strips = RawStrips(Path("turned-jpeg.tif"));
  const TReadFile file = ReadTiffFile(Path("turned-jpeg.tif"), false);
  ASSERT_EQ(strips.size(), 2u);
  ASSERT_EQ(file.Pages.size(), 2u);
  EXPECT_EQ(strips[1], jpeg);
  ASSERT_TRUE(file.Pages[1].Placement.has_value());
  EXPECT_NEAR(file.Pages[1].Placement->A, 287.605, 1e-3);
  EXPECT_NEAR(file.Pages[1].Placement->F, -7.389, 1e-3);

  // Page 1: wider or taller than the scan by whole 16-pixel MCUs, the scan's blocks inside.
  int width = 0, height = 0, sourceWidth = 0, sourceHeight = 0;
  const std::vector<uint8_t> stored = DecodeJpeg(strips[0], width, height);
  const std::vector<uint8_t> scan = DecodeJpeg(jpeg, sourceWidth, sourceHeight);
  ASSERT_TRUE(file.Pages[0].Placement.has_value());
  ASSERT_GT(width * height, 600 * 450);
  EXPECT_EQ((width - 600) % 16, 0);
  EXPECT_EQ((height - 450) % 16, 0);
  EXPECT_LE(strips[0].size(), jpeg.size() * 11 / 10);
  // Where the scan lies in it: the offset at which its top rows match.
  int offsetX = -1, offsetY = -1;
  for (int oy = 0; oy <= height - 450 && offsetX < 0; oy += 16)
    for (int ox = 0; ox <= width - 600 && offsetX < 0; ox += 16)
      if (std::equal(scan.begin(), scan.begin() + 600 * 3 * 16,
                     stored.begin() + (oy * width + ox) * 3)) {
        offsetX = ox;
        offsetY = oy;
      }
  ASSERT_GE(offsetX, 0) << "the scan's blocks are not in the widened page";
  // The stamp's MCUs lie in the bottom 40 rows of the scan and below it.
  int outside = 0;
  for (int y = 0; y < 410; ++y)
    for (int x = 0; x < 600 * 3; ++x)
      if (scan[static_cast<std::size_t>(y * 600 * 3 + x)] !=
          stored[static_cast<std::size_t>(((y + offsetY) * width + offsetX) * 3 + x)])
        ++outside;
  EXPECT_EQ(outside, 0);
}

// A scan-like image (ScanJpeg's pattern) as JPEG 2000, lossless: a J2K codestream, or a JP2
// file; gray or colour.
std::string ScanJpx(const QString& path, int width, int height, bool colour, bool jp2) {
  const int components = colour ? 3 : 1;
  opj_image_cmptparm_t parameters[3] = {};
  for (int c = 0; c < components; ++c) {
    parameters[c].dx = parameters[c].dy = 1;
    parameters[c].w = static_cast<OPJ_UINT32>(width);
    parameters[c].h = static_cast<OPJ_UINT32>(height);
    parameters[c].prec = 8;
  }
  opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(components), parameters,
                                        colour ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool bar = (y / 6) % 4 == 0 && (x / 9) % 5 != 0 && x > 15 && x < width - 15;
      for (int c = 0; c < components; ++c)
        image->comps[c].data[y * width + x] = bar ? 20 + 30 * c : 230 + (x + y) % 20;
    }
  opj_cparameters_t settings;
  opj_set_default_encoder_parameters(&settings);
  settings.tcp_numlayers = 1;
  settings.tcp_rates[0] = 0;  // lossless
  settings.cp_disto_alloc = 1;
  settings.tcp_mct = colour ? 1 : 0;
  opj_codec_t* codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  const QByteArray file = QFile::encodeName(path);
  opj_stream_t* stream = opj_stream_create_default_file_stream(file.constData(), OPJ_FALSE);
  const bool ok = opj_setup_encoder(codec, &settings, image) &&
                  opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                  opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) return {};
  QFile written(path);
  if (!written.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = written.readAll();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A JPEG 2000 scan drawn at its own resolution goes into the TIFF as its own data (compression
// 34712, the strip as the PDF holds it); its stamped first page is encoded again as JPEG 2000
// at about the scan's size. One with a decode array, or turned by a quarter or mirrored on its
// page, is drawn and stored as JPEG.
TEST_F(RealLibraryTest, JpegTwoThousandScansKeepTheirData) {
  struct TCase {
    const char* Name;
    bool Colour, Jp2;
    std::string Extra;  // more of the image's dictionary
    bool Jpx, Kept;     // stored as JPEG 2000; its bytes the scan's
    int Height = 375;   // pixels, 300 across, at 150 dpi
    std::string Placement = "144 0 0 180 0 0";
    bool OwnSpace = false;  // no colour space in the dictionary
  };
  const TCase cases[] = {
      {"gray, stamped (page 1)", false, false, "", true, false},
      {"gray codestream", false, false, "", true, true},
      {"colour JP2 file", true, true, "", true, true},
      {"with a decode array", false, false, "/Decode [1 0] ", false, false},
      // The JP2 file's own colour (sRGB) counts.
      {"colour JP2 file of its own colour", true, true, "", true, true, 375, "144 0 0 180 0 0",
       true},
      // Square, so that its grid is the page's either way, but not drawn its own way up.
      {"square, turned by a quarter", false, false, "", false, false, 300, "0 -144 144 0 0 144"},
      {"square, mirrored", false, false, "", false, false, 300, "-144 0 0 144 144 0"},
  };
  zelvan::fixtures::TPlainPdf document;
  std::vector<std::string> jpxs;
  for (const TCase& c : cases) {
    jpxs.push_back(ScanJpx(Path("scan.jpx"), 300, c.Height, c.Colour, c.Jp2));
    ASSERT_FALSE(jpxs.back().empty());
    const int image =
        document.AddStream(jpxs.back(), "/Type /XObject /Subtype /Image /Width 300 /Height " +
                                            std::to_string(c.Height) + " " +
                                            (c.OwnSpace ? ""
                                             : c.Colour ? "/ColorSpace /DeviceRGB "
                                                        : "/ColorSpace /DeviceGray ") +
                                            "/BitsPerComponent 8 /Filter /JPXDecode " + c.Extra);
    document.AddPage(
        144, c.Height * 144.0 / 300, "q " + c.Placement + " cm /I Do Q",
        "/Resources << /XObject << /I " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >> ");
  }
  const QString source = Path("jpxs.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  ASSERT_TRUE(rasteriser.SaveTiff(Path("jpxs.tif"), FMessages));
  const std::vector<std::string> strips = RawStrips(Path("jpxs.tif"));
  const TReadFile file = ReadTiffFile(Path("jpxs.tif"), false);
  ASSERT_EQ(file.Pages.size(), std::size(cases));
  ASSERT_EQ(strips.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const TReadPage& page = file.Pages[i];
    EXPECT_EQ(page.Width, 300u);
    EXPECT_EQ(page.XResolution, 150);
    EXPECT_EQ(strips[i] == jpxs[i], cases[i].Kept);
    if (!cases[i].Jpx) {
      EXPECT_EQ(page.Compression, COMPRESSION_JPEG);
      continue;
    }
    EXPECT_EQ(page.Compression, COMPRESSION_JP2000);
    EXPECT_EQ(page.SamplesPerPixel, cases[i].Colour ? 3 : 1);
    EXPECT_EQ(page.Photometric, cases[i].Colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  }
  // Page 1 drawn anew: a JP2 file at about the scan's own rate.
  static const char kSignature[] = "\0\0\0\x0CjP  \r\n\x87\n";
  ASSERT_GE(strips[0].size(), 12u);
  EXPECT_EQ(strips[0].compare(0, 12, kSignature, 12), 0);
  EXPECT_LE(strips[0].size(), jpxs[0].size() * 11 / 10);
  EXPECT_GE(strips[0].size(), jpxs[0].size() / 2);
}

// The samples of a scan-like page (bars of print on light paper), with a scanner's grain of
// up to `grain` levels (a fixed pseudo-random sequence), gray or RGB.
std::string GrainySamples(int width, int height, bool colour, int grain) {
  const int components = colour ? 3 : 1;
  std::string samples(static_cast<std::size_t>(width * height * components), '\0');
  uint32_t state = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const bool bar = (y / 6) % 4 == 0 && (x / 9) % 5 != 0 && x > 15 && x < width - 15;
      for (int c = 0; c < components; ++c) {
        // The sum of two uniform draws: -grain..grain, most often near 0; each channel its own.
        state = state * 1664525u + 1013904223u;
        const int a = int(state >> 24) % (grain + 1);
        state = state * 1664525u + 1013904223u;
        const int b = int(state >> 24) % (grain + 1);
        const int noise = a - b;
        const int base = bar ? 30 : (colour && c == 2 ? 200 : 225);
        samples[static_cast<std::size_t>((y * width + x) * components + c)] =
            static_cast<char>(std::clamp(base + noise, 0, 255));
      }
    }
  return samples;
}

// The JPEG 2000 data `jpx` decoded by openjpeg: its samples, interleaved.
std::string DecodeJpx(const std::string& jpx, const QString& scratch) {
  QFile file(scratch);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(jpx.data(), qint64(jpx.size())) != qint64(jpx.size()))
    return {};
  file.close();
  opj_stream_t* stream =
      opj_stream_create_default_file_stream(scratch.toLocal8Bit().constData(), OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_JP2);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  opj_image_t* image = nullptr;
  std::string samples;
  if (opj_setup_decoder(codec, &parameters) && opj_read_header(stream, codec, &image) &&
      opj_decode(codec, stream, image) && opj_end_decompress(codec, stream)) {
    const std::size_t n = image->numcomps;
    const std::size_t pixels = std::size_t{image->comps[0].w} * image->comps[0].h;
    samples.resize(pixels * n);
    for (std::size_t i = 0; i < pixels; ++i)
      for (std::size_t c = 0; c < n; ++c)
        samples[i * n + c] = static_cast<char>(std::clamp(image->comps[c].data[i], 0, 255));
  }
  if (image != nullptr) opj_image_destroy(image);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return samples;
}

// `samples` (gray or RGB) as a JPEG at `quality` (EncodeJpeg), decoded by libjpeg into
// `decoded`; returns the JPEG's size.
std::size_t JpegRoundTrip(const std::string& samples, int width, int height, bool colour,
                          int quality, std::string& decoded) {
  const std::string jpeg = EncodeJpeg(samples, width, height, colour, quality);
  jpeg_decompress_struct reader{};
  jpeg_error_mgr errors{};
  reader.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&reader);
  jpeg_mem_src(&reader, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&reader, TRUE);
  jpeg_start_decompress(&reader);
  const std::size_t rowBytes = static_cast<std::size_t>(width * (colour ? 3 : 1));
  decoded.assign(rowBytes * static_cast<std::size_t>(height), '\0');
  while (reader.output_scanline < reader.output_height) {
    auto* row = reinterpret_cast<JSAMPLE*>(decoded.data()) + reader.output_scanline * rowBytes;
    jpeg_read_scanlines(&reader, &row, 1);
  }
  jpeg_finish_decompress(&reader);
  jpeg_destroy_decompress(&reader);
  return jpeg.size();
}

double Psnr(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double squares = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = double(uint8_t(a[i])) - double(uint8_t(b[i]));
    squares += d * d;
  }
  return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / squares);
}

// A grainy scan whose data is lossless (Flate) goes into the TIFF as JPEG 2000 at the quality
// its JPEG would have had, and smaller than that JPEG: JPEG keeps a scanner's grain at great
// cost. The same page without grain is stored as JPEG, as every other gray or colour page.
TEST_F(RealLibraryTest, GrainyLosslessScansGoAsJpegTwoThousand) {
  struct TCase {
    const char* Name;
    bool Colour;
    int Grain;
  };
  const TCase cases[] = {
      {"gray, grainy", false, 6}, {"colour, grainy", true, 6}, {"gray, clean", false, 0}};
  constexpr int kWidth = 600, kHeight = 800;  // 200 dpi
  zelvan::fixtures::TPlainPdf document;
  std::vector<std::string> samples;
  for (const TCase& c : cases) {
    samples.push_back(GrainySamples(kWidth, kHeight, c.Colour, c.Grain));
    const int image = document.AddStream(
        qCompress(QByteArray::fromStdString(samples.back()), 6).mid(4).toStdString(),
        "/Type /XObject /Subtype /Image /Width 600 /Height 800 /ColorSpace " +
            std::string(c.Colour ? "/DeviceRGB" : "/DeviceGray") +
            " /BitsPerComponent 8 /Filter /FlateDecode ");
    document.AddPage(216, 288, "q 216 0 0 288 0 0 cm /I Do Q", ImageResources(image));
  }
  const QString source = Path("grainy.pdf");
  ASSERT_TRUE(document.Write(source.toStdString()));
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(source)) << ::testing::PrintToString(FTask.Messages);
  ASSERT_TRUE(rasteriser.SaveTiff(Path("grainy.tif"), FMessages));
  const std::vector<std::string> strips = RawStrips(Path("grainy.tif"));
  const TReadFile file = ReadTiffFile(Path("grainy.tif"), false);
  ASSERT_EQ(file.Pages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].Name);
    const TReadPage& page = file.Pages[i];
    EXPECT_EQ(page.Width, 600u);
    EXPECT_EQ(page.XResolution, 200);
    if (cases[i].Grain == 0) {
      EXPECT_EQ(page.Compression, COMPRESSION_JPEG);
      continue;
    }
    ASSERT_EQ(page.Compression, COMPRESSION_JP2000);
    // Page 1 carries the stamp: compared from page 2 on, where the page is the scan alone.
    if (i == 0) continue;
    const std::string decoded = DecodeJpx(strips[i], Path("page.jp2"));
    ASSERT_EQ(decoded.size(), samples[i].size());
    // The JPEG at quality 80 the page would otherwise have been stored as.
    std::string jpegSamples;
    const std::size_t jpegSize =
        JpegRoundTrip(samples[i], kWidth, kHeight, cases[i].Colour, 80, jpegSamples);
    EXPECT_GE(Psnr(decoded, samples[i]), Psnr(jpegSamples, samples[i]) - 0.3);
    EXPECT_LT(strips[i].size(), jpegSize * 3 / 4);
  }
}

TEST_F(RealLibraryTest, SaveFailureGoesToTheTaskGivenToSaveTiff) {
  TPDFToTiff rasteriser;
  rasteriser.Progress = &FMessages;
  ASSERT_TRUE(rasteriser.PDFRenderFromFile(Fixture("gray.pdf")));
  FTask.Messages.clear();
  TRecordingTask other;
  TConversionMessages otherMessages(other);
  const QString target = Path("missing-folder/out.tif");
  rasteriser.SaveTiff(target, otherMessages);
  EXPECT_TRUE(FTask.Messages.empty());
  EXPECT_EQ(other.Messages,
            (TLines{Text(
                QStringLiteral("Cannot create file %1: No such file or directory").arg(target))}));
}

// ---- stand-in libraries, in a child process ---------------------------------------------

const QString kFakeDir = QStringLiteral(ZELVAN_FAKE_DYNAPDF_DIR);
const QString kSource = QStringLiteral("/documents/in.pdf");

struct TProbeResult {
  TLines Output;
  TLines Calls;
};

class StandInLibraryTest : public ::testing::Test {
 protected:
  // Runs the probe with LD_LIBRARY_PATH set to `libraryFolder` and the stand-in's settings.
  TProbeResult Run(const QString& libraryFolder,
                   const std::vector<std::pair<QString, QString>>& settings, bool save = false,
                   const QString& probe = QStringLiteral(ZELVAN_RASTERISER_PROBE)) {
    QFile::remove(LogPath());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), libraryFolder);
    environment.insert(QStringLiteral("FAKE_PDF_LOG"), LogPath());
    for (const auto& [name, value] : settings) environment.insert(name, value);
    QProcess process;
    process.setProcessEnvironment(environment);
    QStringList arguments = {kSource};
    if (save) arguments << FFolder.filePath(QStringLiteral("out.tif"));
    process.start(probe, arguments);
    TProbeResult result;
    if (!process.waitForFinished(120000)) {
      ADD_FAILURE() << "probe did not finish";
      return result;
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
      if (!line.isEmpty()) result.Output.push_back(line.toStdString());
    QFile log(LogPath());
    if (log.open(QIODevice::ReadOnly))
      for (const QByteArray& line : log.readAll().split('\n'))
        if (!line.isEmpty()) result.Calls.push_back(line.toStdString());
    return result;
  }
  QString LogPath() const { return FFolder.filePath(QStringLiteral("calls.log")); }
  static QString Variant(const char* name) { return kFakeDir + u'/' + QString::fromUtf8(name); }
  static std::pair<QString, QString> Pages(const char* pages) {
    return {QStringLiteral("FAKE_PDF_PAGES"), QString::fromUtf8(pages)};
  }

  QTemporaryDir FFolder;
};

TEST_F(StandInLibraryTest, EveryExportIsCalledInOrderWithTheFixedArguments) {
  const TProbeResult run = Run(Variant("full"), {Pages("612.5x792:1;613.5x842:")}, true);
  TLines expected = RenderMessages(kSource, 2);
  expected.push_back("result 1");
  expected.push_back(Number(3, 0));
  expected.push_back(Number(3, 50));
  expected.push_back("pages 2");
  EXPECT_EQ(run.Output, expected);
  const std::string path = kSource.toStdString();
  EXPECT_EQ(run.Calls, (TLines{"pdfNewPDF",
                               "pdfSetOnErrorProc proc",
                               "pdfCreateNewPDFW \"\"",
                               "pdfSetImportFlags 0x8FFFFFFE",
                               "pdfSetImportFlags2 4",
                               "pdfOpenImportFileW \"" + path + "\" 0 \"\"",
                               "pdfImportPDFFile 1 1 1",
                               "pdfCloseImportFile",
                               "pdfFlattenForm",
                               "pdfGetPageCount",
                               "pdfGetPageCount",
                               "pdfEditPage 1",
                               "pdfGetPageWidth",
                               "pdfGetPageHeight",
                               "pdfSetFontW \"Courier\" 0x500 7 0 2",
                               "pdfWriteTextW 432 7 \"create with Zelvan from Kestrum Software\"",
                               "pdfGetResolution",
                               "pdfParseContent data 128",
                               "pdfEndPage",
                               "pdfRenderPageToImageW 1 \"\" 300 612 792 0x1E00000 0 0x3 0",
                               "pdfGetImageBuffer",
                               "pdfFreeImageBuffer",
                               "pdfEditPage 2",
                               "pdfGetPageWidth",
                               "pdfGetPageHeight",
                               "pdfGetResolution",
                               "pdfParseContent data 128",
                               "pdfEndPage",
                               "pdfRenderPageToImageW 2 \"\" 300 614 842 0x1E00000 2 0x4 0",
                               "pdfGetImageBuffer",
                               "pdfFreeImageBuffer",
                               "pdfFreePDF",
                               "pdfDeletePDF"}));
  // The resolution the library states in its image reaches the file.
  const TReadFile file = ReadTiffFile(FFolder.filePath(QStringLiteral("out.tif")), false);
  ASSERT_EQ(file.Pages.size(), 2u);
  EXPECT_EQ(file.Pages[0].XResolution, 300.0f);
  EXPECT_EQ(file.Pages[0].Compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(file.Pages[1].Compression, COMPRESSION_JPEG);
}

TEST_F(StandInLibraryTest, MissingLibraryIsReportedByItsFileName) {
  QTemporaryDir empty;
  const TProbeResult run = Run(empty.path(), {});
  EXPECT_EQ(
      run.Output,
      (TLines{Text(kSource), Text(QStringLiteral("Error: Cannot find dynapdf.so")), "result 0"}));
}

TEST_F(StandInLibraryTest, LibraryWithoutNewPDFIsReported) {
  const TProbeResult run = Run(Variant("no_newpdf"), {Pages("612x792:")});
  EXPECT_EQ(run.Output,
            (TLines{Text(kSource), Text(QStringLiteral("Error loading function: pdfNewPDF")),
                    "result 0"}));
  EXPECT_TRUE(run.Calls.empty());
}

TEST_F(StandInLibraryTest, ExportMissingAtItsFirstCallIsNamedInQuotes) {
  const TProbeResult run = Run(Variant("no_editpage"), {Pages("612x792:")}, true);
  EXPECT_EQ(run.Output, (TLines{Text(kSource), Number(2, 1),
                                Text(QStringLiteral("Error loading function: \"pdfEditPage\"")),
                                "result 0", Text(QStringLiteral("No Images")), "pages 0"}));
  ASSERT_FALSE(run.Calls.empty());
  EXPECT_EQ(run.Calls.back(), "pdfDeletePDF");
  EXPECT_EQ(std::count(run.Calls.begin(), run.Calls.end(), "pdfFreePDF"), 0);
}

TEST_F(StandInLibraryTest, LibraryBesideTheProgramComesBeforeTheSystemSearch) {
  QTemporaryDir app;
  const QString probe = app.filePath(QStringLiteral("rasteriser_probe"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(ZELVAN_RASTERISER_PROBE), probe));
  ASSERT_TRUE(QFile::setPermissions(probe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  ASSERT_TRUE(QFile::copy(Variant("no_editpage") + QStringLiteral("/dynapdf.so"),
                          app.filePath(QStringLiteral("dynapdf.so"))));
  const TProbeResult run = Run(Variant("full"), {Pages("612x792:")}, false, probe);
  EXPECT_EQ(run.Output,
            (TLines{Text(kSource), Number(2, 1),
                    Text(QStringLiteral("Error loading function: \"pdfEditPage\"")), "result 0"}));
}

struct TOpenCase {
  const char* Name;
  const char* Code;
  const char* Text;
};

class OpenResultTest : public StandInLibraryTest,
                       public ::testing::WithParamInterface<TOpenCase> {};

TEST_P(OpenResultTest, NegativeOpenResultEndsTheRun) {
  const TProbeResult run = Run(
      Variant("full"),
      {Pages("612x792:"), {QStringLiteral("FAKE_PDF_OPEN"), QString::fromUtf8(GetParam().Code)}},
      true);
  EXPECT_EQ(run.Output, (TLines{Text(kSource), Text(QString::fromUtf8(GetParam().Text)), "result 0",
                                Text(QStringLiteral("No Images")), "pages 0"}));
  EXPECT_EQ(std::count(run.Calls.begin(), run.Calls.end(), "pdfImportPDFFile 1 1 1"), 0);
  EXPECT_EQ(run.Calls.back(), "pdfDeletePDF");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OpenResultTest,
    ::testing::Values(
        TOpenCase{"Password4B", "0xBFFFFF4B",
                  "File is encrypted! The file needs a password, which ZELVAN does not ask for"},
        TOpenCase{"Password4C", "0xBFFFFF4C",
                  "File is encrypted! The file needs a password, which ZELVAN does not ask for"},
        TOpenCase{"Password4D", "0xBFFFFF4D",
                  "File is encrypted! The file needs a password, which ZELVAN does not ask for"},
        TOpenCase{"Password4E", "0xBFFFFF4E",
                  "File is encrypted! The file needs a password, which ZELVAN does not ask for"},
        TOpenCase{"Below", "0xBFFFFF4A", "PDF load Error"},
        TOpenCase{"Above", "0xBFFFFF4F", "PDF load Error"},
        TOpenCase{"MinusOne", "-1", "PDF load Error"},
        TOpenCase{"Lowest", "0x80000000", "PDF load Error"}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

TEST_F(StandInLibraryTest, FailedImportIsReported) {
  const TProbeResult run =
      Run(Variant("full"),
          {Pages("612x792:"), {QStringLiteral("FAKE_PDF_IMPORT"), QStringLiteral("-5")}});
  EXPECT_EQ(run.Output, (TLines{Text(kSource), Text(QStringLiteral("Import Error")), "result 0"}));
}

struct TErrorCase {
  const char* Name;
  const char* Error;  // FAKE_PDF_ERROR
  TLines Output;      // after the path, before "result 0"
  int PagesKept;
};

class ErrorCallbackTest : public StandInLibraryTest,
                          public ::testing::WithParamInterface<TErrorCase> {};

// The library's own text ends the run; pages rendered before it stay and are written.
TEST_P(ErrorCallbackTest, LibraryTextIsSentAndEarlierPagesAreKept) {
  const TProbeResult run =
      Run(Variant("full"),
          {Pages("612x792:1;612x792:8;612x792:24"),
           {QStringLiteral("FAKE_PDF_ERROR"), QString::fromUtf8(GetParam().Error)}},
          true);
  TLines expected = {Text(kSource)};
  expected.insert(expected.end(), GetParam().Output.begin(), GetParam().Output.end());
  expected.push_back("result 0");
  for (int i = 0; i < GetParam().PagesKept; ++i)
    expected.push_back(Number(3, i * 100 / GetParam().PagesKept));
  if (GetParam().PagesKept == 0) expected.push_back(Text(QStringLiteral("No Images")));
  expected.push_back("pages " + std::to_string(GetParam().PagesKept));
  EXPECT_EQ(run.Output, expected);
  EXPECT_EQ(std::count(run.Calls.begin(), run.Calls.end(), "pdfFreePDF"), 0);
  EXPECT_EQ(run.Calls.back(), "pdfDeletePDF");
}

// A page the library drew without what a damaged file lost is kept, and named right after it
// was stored; the run goes on and succeeds.
TEST_F(StandInLibraryTest, PagesDrawnWithAWarningAreKeptAndNamed) {
  const TProbeResult run = Run(Variant("full"),
                               {Pages("612x792:1;612x792:8;612x792:24"),
                                {QStringLiteral("FAKE_PDF_DAMAGED"), QStringLiteral(",1,3,")}},
                               true);
  const auto damaged = [](int page) {
    return Text(QStringLiteral("Page %1 of 3: part of its content could not be read (the PDF is "
                               "damaged); it is rendered without it")
                    .arg(page));
  };
  EXPECT_EQ(run.Output,
            (TLines{Text(kSource), Number(2, 3), Number(3, 1), Number(3, 0), damaged(1),
                    Number(3, 2), Number(3, 0), Number(3, 3), Number(3, 0), damaged(3), "result 1",
                    Number(3, 0), Number(3, 33), Number(3, 66), "pages 3"}));
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ErrorCallbackTest,
    ::testing::Values(
        TErrorCase{"Open",
                   "pdfOpenImportFileW:0:Fake: no such file",
                   {Text(QStringLiteral("Fake: no such file"))},
                   0},
        TErrorCase{"Flatten",
                   "pdfFlattenForm:0:Fake: broken field",
                   {Text(QStringLiteral("Fake: broken field"))},
                   0},
        TErrorCase{
            "EditPageTwo",
            "pdfEditPage:2:Fake: damaged page 2",
            {Number(2, 3), Number(3, 1), Number(3, 0),
             Text(QStringLiteral("Page 2 of 3 could not be rendered: Fake: damaged page 2"))},
            1},
        TErrorCase{
            "RenderPageThree",
            "pdfRenderPageToImageW:3:Fake: out of memory",
            {Number(2, 3), Number(3, 1), Number(3, 0), Number(3, 2), Number(3, 0), Number(3, 3),
             Text(QStringLiteral("Page 3 of 3 could not be rendered: Fake: out of memory"))},
            2},
        TErrorCase{"ParsePageOne",
                   "pdfParseContent:1:Fake: bad content",
                   {Number(2, 3),
                    Text(QStringLiteral("Page 1 of 3 could not be rendered: Fake: bad content"))},
                   0}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

struct TImagesCase {
  const char* Name;
  const char* Pages;
  TLines RenderSettings;  // "<PixFmt> <Filter>" per page
};

class ImageDepthTest : public StandInLibraryTest,
                       public ::testing::WithParamInterface<TImagesCase> {};

TLines RenderSettingsOf(const TLines& calls) {
  TLines settings;
  for (const std::string& call : calls) {
    if (call.rfind("pdfRenderPageToImageW", 0) != 0) continue;
    // ... 0x1E00000 <PixFmt> <Filter> <Format>
    const std::size_t at = call.find("0x1E00000 ");
    const std::string tail = call.substr(at + 10);
    settings.push_back(tail.substr(0, tail.rfind(' ')));
  }
  return settings;
}

TEST_P(ImageDepthTest, RenderSettingsFollowTheDeepestImageOfEachPage) {
  const TProbeResult run = Run(Variant("full"), {Pages(GetParam().Pages)});
  EXPECT_EQ(RenderSettingsOf(run.Calls), GetParam().RenderSettings);
  EXPECT_EQ(run.Output.back(), "result 1");
}

const std::string kBilevelSettings = "0 0x3", kGraySettings = "1 0x2004", kColourSettings = "2 0x4";

INSTANTIATE_TEST_SUITE_P(
    Images, ImageDepthTest,
    ::testing::Values(TImagesCase{"None", "612x792:", {kColourSettings}},
                      TImagesCase{"Bilevel", "612x792:1,1", {kBilevelSettings}},
                      TImagesCase{"Gray", "612x792:8", {kGraySettings}},
                      TImagesCase{"BilevelAndGray", "612x792:1,8", {kGraySettings}},
                      TImagesCase{"GrayAndBilevel", "612x792:8,1", {kGraySettings}},
                      TImagesCase{"BilevelAndColour", "612x792:1,24", {kColourSettings}},
                      TImagesCase{"Two", "612x792:2", {kColourSettings}},
                      TImagesCase{"Four", "612x792:4", {kColourSettings}},
                      TImagesCase{"Sixteen", "612x792:16", {kColourSettings}},
                      TImagesCase{"ThirtyTwo", "612x792:32", {kColourSettings}},
                      // Depths beyond the signed range compare exactly: never as negative.
                      TImagesCase{"BilevelAndHuge", "612x792:1,2147483649", {kColourSettings}},
                      TImagesCase{"HugeThenBilevel", "612x792:4294967295,1", {kColourSettings}},
                      TImagesCase{"DepthDoesNotCarryOver",
                                  "612x792:24;612x792:1;612x792:",
                                  {kColourSettings, kBilevelSettings, kColourSettings}}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

struct TSizeCase {
  const char* Name;
  const char* Pages;
  std::string Stamp;   // the pdfWriteTextW line's position
  std::string Render;  // the render line's width and height
};

class PageSizeTest : public StandInLibraryTest, public ::testing::WithParamInterface<TSizeCase> {};

TEST_P(PageSizeTest, SizesRoundHalfToEvenAndTheStampSitsAtWidthLess180) {
  const TProbeResult run = Run(Variant("full"), {Pages(GetParam().Pages)});
  TLines stamps, sizes;
  for (const std::string& call : run.Calls) {
    if (call.rfind("pdfWriteTextW ", 0) == 0)
      stamps.push_back(call.substr(14, call.find(" \"") - 14));
    if (call.rfind("pdfRenderPageToImageW 1 ", 0) == 0) {
      const std::size_t from = call.find(" 300 ") + 5;
      sizes.push_back(call.substr(from, call.find(" 0x1E00000") - from));
    }
  }
  EXPECT_EQ(stamps, TLines{GetParam().Stamp});
  EXPECT_EQ(sizes, TLines{GetParam().Render});
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PageSizeTest,
    ::testing::Values(TSizeCase{"HalfDown", "612.5x792.5:", "432 7", "612 792"},
                      TSizeCase{"HalfUp", "613.5x791.5:;100x100:", "434 7", "614 792"},
                      TSizeCase{"A4", "595.3x841.89:", "415 7", "595 842"},
                      TSizeCase{"Tiny", "0.5x1.5:", "-180 7", "0 2"}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

TEST_F(StandInLibraryTest, BufferWithoutAnImageAddsNoPageAndNoFailure) {
  const TProbeResult run = Run(
      Variant("full"),
      {Pages("612x792:"), {QStringLiteral("FAKE_PDF_RENDER"), QStringLiteral("garbage")}}, true);
  EXPECT_EQ(run.Output, (TLines{Text(kSource), Number(2, 1), Number(3, 1), "result 1",
                                Text(QStringLiteral("No Images")), "pages 0"}));
}

}  // namespace
