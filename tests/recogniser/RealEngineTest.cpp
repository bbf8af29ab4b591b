// The OCR job on the real engine (product/bin/NSOCR.so) and a TIFF that the real rasteriser
// wrote (zelvan-cli --tiff) from a generated scan whose text is known.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "LanguageData.h"
#include "OcrJob.h"
#include "ReadBack.h"
#include "RecordingTask.h"

namespace {

// The product folder is a build-time definition; both the zelvan-cli that makes the TIFF and the
// engine folder passed to the task body come from it.
const QString kProductDir = QStringLiteral(ZELVAN_PRODUCT_DIR);

// Turns a QString into the std::string that gtest failure messages stream.
std::string S(const QString& text) { return text.toStdString(); }

class OcrJobRealEngineTest : public ::testing::Test {
 protected:
  // The TIFF is rasterised only once for the whole suite, and the CLI is waited for without a time
  // limit. A CLI failure does not stop the suite here; its standard error is kept so that every
  // case can show it when SetUp finds no TIFF.
  static void SetUpTestSuite() {
    FShared = new QTemporaryDir();
    FSharedTiff = FShared->path() + QStringLiteral("/scan3.tif");
    QProcess cli;
    cli.start(kProductDir + QStringLiteral("/zelvan-cli"),
              {QStringLiteral("-q"), QStringLiteral("--tiff"), FSharedTiff,
               QStringLiteral(ZELVAN_FIXTURE_DIR "/scan3.pdf")});
    cli.waitForFinished(-1);
    FSharedLog = QString::fromLocal8Bit(cli.readAllStandardError());
  }
  static void TearDownTestSuite() {
    delete FShared;
    FShared = nullptr;
  }

  // The language-data skip comes first, so a machine without the packs skips the case instead of
  // failing it. Each case copies the shared TIFF into its own folder because a successful run
  // deletes its source. The blank in "out put" puts a space into the destination path.
  void SetUp() override {
    if (const std::string missing = zelvan::test::MissingLanguageData(); !missing.empty())
      GTEST_SKIP() << missing;
    ASSERT_TRUE(QFileInfo::exists(FSharedTiff)) << S(FSharedLog);
    ASSERT_TRUE(FDir.isValid());
    Tiff = FDir.path() + QStringLiteral("/cache/scan3.tif");
    Dest = FDir.path() + QStringLiteral("/out put/scan3_OCR.pdf");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(Tiff).path()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(Dest).path()));
    ASSERT_TRUE(QFile::copy(FSharedTiff, Tiff));
    Task.SetParameter(QStringLiteral("Source"), Tiff)
        .SetParameter(QStringLiteral("Destination"), Dest);
  }

  // Runs the task body on the test's own thread, so every message is already in Task.Messages when
  // Run returns.
  void Run() { Tiff2PDFOCRTaskBody(Task, kProductDir); }

  static QTemporaryDir* FShared;
  static QString FSharedTiff;
  static QString FSharedLog;

  QTemporaryDir FDir;
  QString Tiff, Dest;
  TRecordingTask Task{kTiff2PDFOCRTaskName};
};

QTemporaryDir* OcrJobRealEngineTest::FShared = nullptr;
QString OcrJobRealEngineTest::FSharedTiff;
QString OcrJobRealEngineTest::FSharedLog;

// The expected order of messages is "3:True", then "0:" with the destination, then progress
// values, and finally "3:False".
TEST_F(OcrJobRealEngineTest, TurnsTheTiffIntoASearchablePdfAndDeletesTheTiff) {
  Run();
  const std::vector<TOmniMessage>& messages = Task.Messages;
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(Task.MessageTexts().front(), "3:True");
  EXPECT_EQ(Task.MessageTexts()[1], "0:" + S(Dest));
  EXPECT_EQ(Task.MessageTexts().back(), "3:False");
  int32_t last = 0;
  // This loop checks every message between the second one and the last one: each must be progress,
  // strictly rising, within 1..100. For example, with 6 messages it checks indices 2 to 4.
  for (std::size_t i = 2; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i].MsgID, rmProgress) << Task.MessageTexts()[i];
    EXPECT_GT(messages[i].MsgData.AsInteger(), last);
    EXPECT_GT(messages[i].MsgData.AsInteger(), 0);
    EXPECT_LE(messages[i].MsgData.AsInteger(), 100);
    last = messages[i].MsgData.AsInteger();
  }
  EXPECT_EQ(last, 100) << "the bar never showed the run done";
  EXPECT_FALSE(QFileInfo::exists(Tiff));
  ASSERT_TRUE(QFileInfo::exists(Dest));
  // Hidden entries are listed too, so any leftover temporary file next to the PDF would fail this
  // check.
  EXPECT_EQ(QDir(QFileInfo(Dest).path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("scan3_OCR.pdf")});

  // simplified() collapses line breaks and blank runs, so a phrase that pdftotext splits across
  // lines still matches.
  const QString text = zelvan::test::PdfText(Dest).simplified();
  for (const char* phrase : {"quick brown fox", "Invoice 4711", "Xylophonmusik", "Page 3 of 3"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(phrase))) << phrase << " not in: " << S(text);
}

TEST_F(OcrJobRealEngineTest, CancelStopsTheEngineAndWritesNothing) {
  // OnTerminated starts answering true at the second query and keeps doing so.
  Task.TerminateFromQuery = 2;  // the first polling cycle
  Run();
  const std::vector<std::string> texts = Task.MessageTexts();
  ASSERT_GE(texts.size(), 4u);
  // After a cancel, the next-to-last message carries the reason, and the source and the empty
  // destination folder stay as they were.
  EXPECT_EQ(texts[texts.size() - 2], "1:Anwender Abbruch");
  EXPECT_EQ(texts.back(), "3:False");
  EXPECT_TRUE(QFileInfo::exists(Tiff));
  EXPECT_TRUE(QDir(QFileInfo(Dest).path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .isEmpty());
}

TEST_F(OcrJobRealEngineTest, ASourceThatIsNoFileFailsToLoad) {
  // Only Source is changed. Destination and the copied TIFF from SetUp stay, which lets the test
  // check that neither is touched.
  const QString missing = FDir.path() + QStringLiteral("/never written.tif");
  Task.SetParameter(QStringLiteral("Source"), missing);
  Run();
  const std::vector<std::string> texts = Task.MessageTexts();
  // The run gives exactly four messages: the two opening ones, the load error, and the closing
  // "3:False".
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], "1:Image load error:1879048199 (" + S(missing) +
                          ": No such file or directory)");
  EXPECT_FALSE(QFileInfo::exists(Dest));
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

}  // namespace

namespace {

// Language data looked for in an empty folder: the engine's start already says which packs
// are missing and which packages bring them, and nothing is written.
TEST_F(OcrJobRealEngineTest, MissingLanguagePacksAreNamedAtTheEnginesStart) {
  // Both the value and whether it was set are saved, because to Tesseract a set but empty variable
  // means the current folder, not its built-in one.
  const QByteArray saved = qgetenv("TESSDATA_PREFIX");
  const bool wasSet = qEnvironmentVariableIsSet("TESSDATA_PREFIX");
  ASSERT_TRUE(QDir().mkpath(FDir.path() + QStringLiteral("/no packs")));
  // The folder exists but holds no packs.
  qputenv("TESSDATA_PREFIX", QFile::encodeName(FDir.path() + QStringLiteral("/no packs/")));
  Run();
  // The environment is put back right after Run and before the checks, so later cases see the
  // original setting.
  if (wasSet)
    qputenv("TESSDATA_PREFIX", saved);
  else
    qunsetenv("TESSDATA_PREFIX");
  EXPECT_EQ(Task.MessageTexts(),
            (std::vector<std::string>{
                "3:True", "0:" + S(Dest),
                "1:OCR Load Errorcode:1879048198 (the language data for 'deu' and 'eng' is "
                "missing: install tesseract-ocr-deu tesseract-ocr-eng)",
                "3:False"}));
  EXPECT_TRUE(QFileInfo::exists(Tiff));
  EXPECT_TRUE(QDir(QFileInfo(Dest).path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .isEmpty());
}

// A PDF the system will not let grow (a file size limit; a full disk reports the same way):
// message 1 carries the system's reason, and nothing is left in the folder.
TEST_F(OcrJobRealEngineTest, ASaveTheSystemRefusesCarriesItsReason) {
  // With the soft file-size limit at 8192 bytes, any write past that size fails. SIGXFSZ is
  // ignored so that the process is not killed and the write returns "File too large" instead.
  rlimit savedLimit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  const sighandler_t savedSignal = signal(SIGXFSZ, SIG_IGN);
  rlimit limit = savedLimit;
  // Only the soft limit is lowered; the hard limit stays the same, so setrlimit can raise the soft
  // limit back afterwards.
  limit.rlim_cur = 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  Run();
  setrlimit(RLIMIT_FSIZE, &savedLimit);
  signal(SIGXFSZ, savedSignal);
  const std::vector<std::string> texts = Task.MessageTexts();
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[texts.size() - 2], "1:PDF save error:1879048207 (File too large)");
  EXPECT_TRUE(QFileInfo::exists(Tiff));
  EXPECT_TRUE(QDir(QFileInfo(Dest).path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .isEmpty());
}

}  // namespace
