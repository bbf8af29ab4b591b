// zelvan-cli run as a child process: its command line, its checks before work, the
// recogniser's half against a stand-in engine (failures, Ctrl+C), and the real road from a
// PDF to a searchable PDF with the real rasteriser, PDF layer and OCR engine.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <vector>

#include "BuildConfig.h"

namespace {

const QString kProductDir = QStringLiteral(ZELVAN_PRODUCT_DIR);
const QString kCli = kProductDir + QStringLiteral("/zelvan-cli");
const QString kFixtures = QStringLiteral(ZELVAN_FIXTURE_DIR);
const QString kRunning = QStringLiteral("0x7000001B");

std::string S(const QString& text) { return text.toStdString(); }

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void WriteAll(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << S(path);
  file.write(data);
}

struct TCliResult {
  int ExitCode = -1;
  QString Out;
  QString Err;
};

// Runs a program with $TMPDIR and $XDG_CACHE_HOME set to `tempFolder`, so its cache folder
// is the test's own.
TCliResult RunProgram(const QString& program, const QStringList& arguments,
                      const QString& tempFolder) {
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("TMPDIR"), tempFolder);
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), tempFolder);
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  TCliResult result;
  if (!process.waitForStarted()) {
    result.Err = process.errorString();
    return result;
  }
  process.closeWriteChannel();
  process.waitForFinished(-1);
  result.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  result.Out = QString::fromLocal8Bit(process.readAllStandardOutput());
  result.Err = QString::fromLocal8Bit(process.readAllStandardError());
  return result;
}

QStringList Lines(const QString& text) { return text.split(u'\n', Qt::SkipEmptyParts); }

QStringList FilesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot);
}

// ---- the command line --------------------------------------------------------------

struct TUsageCase {
  const char* name;
  QStringList arguments;
  const char* says;
};

class CliUsageTest : public ::testing::TestWithParam<TUsageCase> {};

TEST_P(CliUsageTest, IsRefusedWithStatus2AndAHint) {
  QTemporaryDir temp;
  const TCliResult result = RunProgram(kCli, GetParam().arguments, temp.path());
  EXPECT_EQ(result.ExitCode, 2) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QString::fromUtf8(GetParam().says))) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("zelvan-cli --help"))) << S(result.Err);
  EXPECT_TRUE(result.Out.isEmpty());
  EXPECT_TRUE(FilesIn(temp.path()).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CliUsageTest,
    ::testing::Values(
        TUsageCase{"NoFile", {}, "no PDF given"},
        TUsageCase{"UnknownOption",
                   {QStringLiteral("--fast"), QStringLiteral("a.pdf")},
                   "unknown option '--fast'"},
        TUsageCase{"TiffWithoutAnything", {QStringLiteral("--tiff")}, "--tiff needs a file name"},
        TUsageCase{"TiffWithoutPdf",
                   {QStringLiteral("--tiff"), QStringLiteral("out.tif")},
                   "exactly one PDF"},
        TUsageCase{"TiffWithTwoPdfs",
                   {QStringLiteral("--tiff"), QStringLiteral("out.tif"), QStringLiteral("a.pdf"),
                    QStringLiteral("b.pdf")},
                   "exactly one PDF"},
        TUsageCase{"OcrWithoutOutput",
                   {QStringLiteral("--ocr"), QStringLiteral("in.tif")},
                   "--ocr IN.tif OUT.pdf"},
        TUsageCase{"TiffAndOcrTogether",
                   {QStringLiteral("--tiff"), QStringLiteral("o.tif"), QStringLiteral("--ocr"),
                    QStringLiteral("i.tif"), QStringLiteral("o.pdf")},
                   "not together"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CliInfoTest, VersionAndHelpGoToStandardOutputWithStatus0) {
  QTemporaryDir temp;
  const TCliResult version = RunProgram(kCli, {QStringLiteral("--version")}, temp.path());
  EXPECT_EQ(version.ExitCode, 0);
  EXPECT_EQ(version.Out, QStringLiteral("zelvan-cli " ZELVAN_VERSION "\n"));
  for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
    const TCliResult help = RunProgram(kCli, {option, QStringLiteral("ignored.pdf")}, temp.path());
    EXPECT_EQ(help.ExitCode, 0) << S(option);
    EXPECT_TRUE(help.Out.startsWith(QStringLiteral("Usage: zelvan-cli"))) << S(help.Out);
    EXPECT_TRUE(help.Out.contains(QStringLiteral("--tiff OUT.tif FILE.pdf")));
    EXPECT_TRUE(help.Out.contains(QStringLiteral("--ocr IN.tif OUT.pdf")));
    EXPECT_TRUE(help.Err.isEmpty()) << S(help.Err);
  }
}

struct TInputCase {
  const char* name;
  QString input;  // below the test's folder
  const char* says;
};

class CliInputTest : public ::testing::TestWithParam<TInputCase> {};

TEST_P(CliInputTest, IsRefusedBeforeAnyWorkWithOneLine) {
  QTemporaryDir temp;
  ASSERT_TRUE(QDir(temp.path()).mkdir(QStringLiteral("a folder.pdf")));
  const QString input = temp.path() + u'/' + GetParam().input;
  for (const QStringList& arguments :
       {QStringList{input},
        QStringList{QStringLiteral("--tiff"), temp.path() + QStringLiteral("/o.tif"), input},
        QStringList{QStringLiteral("--ocr"), input, temp.path() + QStringLiteral("/o.pdf")}}) {
    const TCliResult result = RunProgram(kCli, arguments, temp.path());
    EXPECT_EQ(result.ExitCode, 1) << S(arguments.join(u' '));
    ASSERT_EQ(Lines(result.Err).size(), 1) << S(result.Err);
    EXPECT_TRUE(result.Err.startsWith(QStringLiteral("zelvan-cli: "))) << S(result.Err);
    EXPECT_TRUE(result.Err.contains(input)) << S(result.Err);
    EXPECT_TRUE(result.Err.contains(QString::fromUtf8(GetParam().says))) << S(result.Err);
    // Nothing was made: no cache folder, no output.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("a folder.pdf")});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliInputTest,
    ::testing::Values(TInputCase{"Missing", QStringLiteral("missing.pdf"), "No such file"},
                      TInputCase{"Folder", QStringLiteral("a folder.pdf"), "is a folder"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- the recogniser's half against a stand-in engine ---------------------------------

// A copy of the program in a folder of its own, with the stand-in engine in its bin/.
class CliStandInEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FTemp.isValid());
    App = FTemp.path() + QStringLiteral("/app");
    Work = FTemp.path() + QStringLiteral("/work dir");  // a blank in the path
    ASSERT_TRUE(QDir().mkpath(App + QStringLiteral("/bin")));
    ASSERT_TRUE(QDir().mkpath(Work));
    ASSERT_TRUE(QFile::copy(kCli, App + QStringLiteral("/zelvan-cli")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_NSOCR), App + QStringLiteral("/bin/NSOCR.so")));
    Tiff = Work + QStringLiteral("/scan.tif");
    Pdf = Work + QStringLiteral("/scan.pdf");
    WriteAll(Tiff, "II*");
  }

  void Script(const QString& text) {
    WriteAll(App + QStringLiteral("/bin/NSOCR.script"), text.toUtf8());
  }

  TCliResult RunApp(const QStringList& arguments) {
    return RunProgram(App + QStringLiteral("/zelvan-cli"), arguments, FTemp.path());
  }

  QTemporaryDir FTemp;
  QString App, Work, Tiff, Pdf;
};

TEST_F(CliStandInEngineTest, OcrWritesThePdfKeepsTheTiffAndLogsTimeStampedLines) {
  Script(QStringLiteral("status %1 0\nprogress 100\n").arg(kRunning));
  const TCliResult result = RunApp({QStringLiteral("--ocr"), Tiff, Pdf});
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_TRUE(QFileInfo::exists(Pdf));
  EXPECT_TRUE(QFileInfo::exists(Tiff));
  EXPECT_EQ(FilesIn(Work), (QStringList{QStringLiteral("scan.pdf"), QStringLiteral("scan.tif")}));
  const QRegularExpression stamped(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d  \\S"));
  const QStringList lines = Lines(result.Err);
  ASSERT_FALSE(lines.isEmpty());
  for (const QString& line : lines) EXPECT_TRUE(stamped.match(line).hasMatch()) << S(line);
  EXPECT_TRUE(result.Err.contains(Pdf));
  EXPECT_FALSE(result.Err.contains(u'\r')) << "no progress bar when standard error is no terminal";
}

struct TOcrFailureCase {
  const char* name;
  const char* script;
  const char* says;
};

class CliStandInEngineFailureTest : public CliStandInEngineTest,
                                    public ::testing::WithParamInterface<TOcrFailureCase> {};

TEST_P(CliStandInEngineFailureTest, OcrReportsTheJobsTextWithStatus1AndWritesNothing) {
  Script(QString::fromUtf8(GetParam().script));
  const TCliResult result = RunApp({QStringLiteral("-q"), QStringLiteral("--ocr"), Tiff, Pdf});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_TRUE(result.Err.contains(QString::fromUtf8(GetParam().says))) << S(result.Err);
  EXPECT_EQ(FilesIn(Work), QStringList{QStringLiteral("scan.tif")});
}

INSTANTIATE_TEST_SUITE_P(Engine, CliStandInEngineFailureTest,
                         ::testing::Values(TOcrFailureCase{"ImageLoad", "img_load 0x70000103",
                                                           "Image load error:1879048451"},
                                           TOcrFailureCase{"Save", "save 0x70000020",
                                                           "PDF save error:1879048224"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CliStandInEngineTest, OcrLeavesAnExistingPdfAlone) {
  WriteAll(Pdf, "mine");
  const TCliResult result = RunApp({QStringLiteral("--ocr"), Tiff, Pdf});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("Die Datei existiert bereits"))) << S(result.Err);
  EXPECT_EQ(ReadAll(Pdf), QByteArray("mine"));
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

// Runs a program on a pseudo-terminal; returns what it wrote there and its exit status.
std::pair<QByteArray, int> RunOnTerminal(const QString& program, const QStringList& arguments,
                                         const QString& tempFolder) {
  // Everything the child needs is made before the fork.
  std::vector<QByteArray> storage = {QFile::encodeName(program)};
  for (const QString& argument : arguments) storage.push_back(QFile::encodeName(argument));
  std::vector<char*> argv;
  for (QByteArray& item : storage) argv.push_back(item.data());
  argv.push_back(nullptr);
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("TMPDIR"), tempFolder);
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), tempFolder);
  std::vector<QByteArray> envStorage;
  for (const QString& entry : environment.toStringList()) envStorage.push_back(entry.toLocal8Bit());
  std::vector<char*> envp;
  for (QByteArray& item : envStorage) envp.push_back(item.data());
  envp.push_back(nullptr);

  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child < 0) return {QByteArray("forkpty failed"), -1};
  if (child == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  QByteArray output;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(terminal, buffer, sizeof buffer);
    if (got > 0) {
      output.append(buffer, static_cast<qsizetype>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  ::close(terminal);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(CliStandInEngineTest, OnATerminalAProgressBarFollowsTheLinesUnlessQuiet) {
  Script(QStringLiteral("status %1 %1 0\nprogress 40 100\n").arg(kRunning));
  const auto [shown, status] = RunOnTerminal(App + QStringLiteral("/zelvan-cli"),
                                             {QStringLiteral("--ocr"), Tiff, Pdf}, FTemp.path());
  EXPECT_EQ(status, 0) << shown.toStdString();
  EXPECT_TRUE(shown.contains("]  40%  Recognising scan.pdf")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("] 100%  Recognising scan.pdf")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Searchable PDF written: ")) << shown.toStdString();

  ASSERT_TRUE(QFile::remove(Pdf));
  const auto [quiet, quietStatus] =
      RunOnTerminal(App + QStringLiteral("/zelvan-cli"),
                    {QStringLiteral("--quiet"), QStringLiteral("--ocr"), Tiff, Pdf}, FTemp.path());
  EXPECT_EQ(quietStatus, 0) << quiet.toStdString();
  EXPECT_TRUE(quiet.isEmpty()) << quiet.toStdString();
  EXPECT_TRUE(QFileInfo::exists(Pdf));
}

TEST_F(CliStandInEngineTest, CtrlCStopsTheRecognitionCleanly) {
  Script(QStringLiteral("status %1\nprogress 10\n").arg(kRunning));  // runs until cancelled
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("TMPDIR"), FTemp.path());
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), FTemp.path());
  process.setProcessEnvironment(environment);
  process.setReadChannel(QProcess::StandardError);
  process.start(App + QStringLiteral("/zelvan-cli"), {QStringLiteral("--ocr"), Tiff, Pdf});
  ASSERT_TRUE(process.waitForStarted());
  // Interrupt once the job polls the engine: the stand-in records each status query.
  const QString calls = App + QStringLiteral("/bin/NSOCR.calls");
  while (!ReadAll(calls).contains("Ocr_ProcessPages 13 0 0 0 0 2")) {
    ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
    process.waitForFinished(20);  // a short pause; the process is not expected to end
  }
  QByteArray err;
  ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), SIGINT), 0);
  ASSERT_TRUE(process.waitForFinished(120000));
  err += process.readAllStandardError();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 130) << err.toStdString();
  EXPECT_TRUE(err.contains("Anwender Abbruch")) << err.toStdString();
  EXPECT_EQ(FilesIn(Work), QStringList{QStringLiteral("scan.tif")});  // no PDF, no part file
  EXPECT_TRUE(ReadAll(calls).contains("Ocr_ProcessPages 13 0 0 0 0 4"))
      << "the engine was not told to stop";
}

#ifdef ZELVAN_CLI_HAS_PDF_LAYER
// The converter's half is real here; the engine fails on the TIFF it wrote.
TEST_F(CliStandInEngineTest, AFailedRoadRemovesTheIntermediateTiffAndWritesNoPdf) {
  ASSERT_TRUE(QFile::copy(kProductDir + QStringLiteral("/dynapdf.so"),
                          App + QStringLiteral("/dynapdf.so")));
  ASSERT_TRUE(QFile::copy(kFixtures + QStringLiteral("/text_en.pdf"),
                          Work + QStringLiteral("/text_en.pdf")));
  Script(QStringLiteral("img_load 0x70000007\n"));
  const TCliResult result = RunApp({Work + QStringLiteral("/text_en.pdf")});
  EXPECT_EQ(result.ExitCode, 1) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("Image load error:1879048199"))) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("Page 1 of 1"))) << S(result.Err);
  // The TIFF reached the engine, and is gone now.
  EXPECT_TRUE(ReadAll(App + QStringLiteral("/bin/NSOCR.calls")).contains("/ZELVANCache/"));
  EXPECT_TRUE(FilesIn(FTemp.path() + QStringLiteral("/ZELVANCache")).isEmpty());
  EXPECT_EQ(FilesIn(Work),
            (QStringList{QStringLiteral("scan.tif"), QStringLiteral("text_en.pdf")}));
}

// ---- the real road --------------------------------------------------------------------

int TiffPageCount(const QString& path) {
  TIFF* tiff = TIFFOpen(QFile::encodeName(path).constData(), "r");
  if (tiff == nullptr) return -1;
  const int pages = static_cast<int>(TIFFNumberOfDirectories(tiff));
  TIFFClose(tiff);
  return pages;
}

QString PdfText(const QString& path) {
  QProcess process;
  process.start(QStringLiteral("pdftotext"), {path, QStringLiteral("-")});
  if (!process.waitForFinished(-1)) return {};
  return QString::fromUtf8(process.readAllStandardOutput()).simplified();
}

bool HasLanguageData() {
  for (const char* folder :
       {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"})
    if (QFileInfo::exists(QString::fromUtf8(folder) + QStringLiteral("/eng.traineddata")))
      return true;
  return false;
}

class CliRealRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FTemp.isValid());
    Work = FTemp.path() + QStringLiteral("/my scans");
    ASSERT_TRUE(QDir().mkpath(Work));
    for (const char* name : {"text_en.pdf", "scan3.pdf"})
      ASSERT_TRUE(QFile::copy(kFixtures + u'/' + QString::fromUtf8(name),
                              Work + u'/' + QString::fromUtf8(name)));
  }

  QString Cache() const { return FTemp.path() + QStringLiteral("/ZELVANCache"); }

  QTemporaryDir FTemp;
  QString Work;
};

TEST_F(CliRealRoadTest, TiffWritesAMultiPageTiff) {
  const QString tiff = Work + QStringLiteral("/scan3.tif");
  const TCliResult result = RunProgram(
      kCli, {QStringLiteral("--tiff"), tiff, Work + QStringLiteral("/scan3.pdf")}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_EQ(TiffPageCount(tiff), 3);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("Page 3 of 3"))) << S(result.Err);
  EXPECT_FALSE(QFileInfo::exists(Work + QStringLiteral("/scan3_OCR.pdf")));
}

TEST_F(CliRealRoadTest, TiffNeverReplacesAnExistingFile) {
  const QString tiff = Work + QStringLiteral("/scan3.tif");
  WriteAll(tiff, "mine");
  const TCliResult result = RunProgram(
      kCli, {QStringLiteral("--tiff"), tiff, Work + QStringLiteral("/scan3.pdf")}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("already exists"))) << S(result.Err);
  EXPECT_EQ(ReadAll(tiff), QByteArray("mine"));
}

TEST_F(CliRealRoadTest, WholeRoadWritesASearchablePdfAndLeavesNoTiff) {
#ifndef ZELVAN_CLI_HAS_ENGINE
  GTEST_SKIP() << "the OCR engine is not built";
#endif
  if (!HasLanguageData()) GTEST_SKIP() << "no Tesseract language data";
  const TCliResult result = RunProgram(kCli, {Work + QStringLiteral("/text_en.pdf")}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  const QString output = Work + QStringLiteral("/text_en_OCR.pdf");
  ASSERT_TRUE(QFileInfo::exists(output)) << S(result.Err);
  const QString text = PdfText(output);
  for (const char* phrase : {"quick brown fox", "lazy dog", "Invoice 4711"})
    EXPECT_TRUE(text.contains(QString::fromUtf8(phrase))) << phrase << " not in: " << S(text);
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
  EXPECT_EQ(FilesIn(Work), (QStringList{QStringLiteral("scan3.pdf"), QStringLiteral("text_en.pdf"),
                                        QStringLiteral("text_en_OCR.pdf")}));
}

TEST_F(CliRealRoadTest, WholeRoadRefusesAnExistingDestinationBeforeTouchingAnything) {
  const QString existing = Work + QStringLiteral("/text_en_OCR.pdf");
  WriteAll(existing, "mine");
  const TCliResult result =
      RunProgram(kCli,
                 {QStringLiteral("--quiet"), Work + QStringLiteral("/text_en.pdf"),
                  Work + QStringLiteral("/missing.pdf")},
                 FTemp.path());
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_TRUE(result.Err.contains(existing + QStringLiteral(" already exists"))) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("missing.pdf"))) << S(result.Err);
  EXPECT_EQ(ReadAll(existing), QByteArray("mine"));
  EXPECT_FALSE(QFileInfo::exists(Cache())) << "the refusal touched the cache folder";
}

TEST_F(CliRealRoadTest, WholeRoadGoesOnAfterAFailedFileAndQuietShowsOnlyFailures) {
#ifndef ZELVAN_CLI_HAS_ENGINE
  GTEST_SKIP() << "the OCR engine is not built";
#endif
  if (!HasLanguageData()) GTEST_SKIP() << "no Tesseract language data";
  const QString existing = Work + QStringLiteral("/scan3_OCR.pdf");
  WriteAll(existing, "mine");
  const TCliResult result =
      RunProgram(kCli,
                 {QStringLiteral("-q"), Work + QStringLiteral("/missing.pdf"),
                  Work + QStringLiteral("/scan3.pdf"), Work + QStringLiteral("/text_en.pdf")},
                 FTemp.path());
  EXPECT_EQ(result.ExitCode, 1);
  const QStringList lines = Lines(result.Err);
  ASSERT_EQ(lines.size(), 2) << S(result.Err);
  EXPECT_TRUE(lines[0].contains(QStringLiteral("missing.pdf"))) << S(lines[0]);
  EXPECT_TRUE(lines[1].contains(existing + QStringLiteral(" already exists"))) << S(lines[1]);
  EXPECT_EQ(ReadAll(existing), QByteArray("mine"));
  EXPECT_TRUE(
      PdfText(Work + QStringLiteral("/text_en_OCR.pdf")).contains(QStringLiteral("lazy dog")));
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
}
#endif

}  // namespace
