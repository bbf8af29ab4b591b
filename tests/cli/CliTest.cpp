// zelvan-cli run as a child process: its command line, its checks before work, the
// recogniser's half against a stand-in engine (failures, Ctrl+C), and the real road from a
// PDF to a searchable PDF with the real rasteriser, PDF layer and OCR engine.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPointF>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "BuildConfig.h"
#include "ByteNamedTempDir.h"
#include "CliChild.h"
#include "JobRequest.h"
#include "LanguageData.h"
#include "NativePath.h"
#include "PlainPdf.h"
#include "ReadBack.h"
#include "RunProgram.h"

namespace {

using namespace zelvan::test::cli;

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
        TUsageCase{"LanguageWithoutLanguages",
                   {QStringLiteral("a.pdf"), QStringLiteral("-l")},
                   "-l needs languages"},
        TUsageCase{
            "LanguagesWithABlank",
            {QStringLiteral("--language"), QStringLiteral("fra eng"), QStringLiteral("a.pdf")},
            "'fra eng' is no list of languages"},
        TUsageCase{"LanguagesEndingInPlus",
                   {QStringLiteral("-l"), QStringLiteral("fra+"), QStringLiteral("a.pdf")},
                   "'fra+' is no list of languages"},
        TUsageCase{"LanguageTwice",
                   {QStringLiteral("-l"), QStringLiteral("fra"), QStringLiteral("-l"),
                    QStringLiteral("eng"), QStringLiteral("a.pdf")},
                   "-l may be given only once"},
        TUsageCase{"LanguageWithTiff",
                   {QStringLiteral("-l"), QStringLiteral("fra"), QStringLiteral("--tiff"),
                    QStringLiteral("o.tif"), QStringLiteral("a.pdf")},
                   "-l goes only with recognition, not with --tiff"},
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

// Each is refused by looking at it, never by reading it: a pipe or /dev/zero would never end.
TEST_P(CliInputTest, IsRefusedBeforeAnyWorkWithOneLine) {
  QTemporaryDir temp;
  ASSERT_TRUE(QDir(temp.path()).mkdir(QStringLiteral("a folder.pdf")));
  ASSERT_EQ(::mkfifo(EncodePath(temp.path() + QStringLiteral("/a pipe.pdf")).constData(), 0600), 0);
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), temp.path() + QStringLiteral("/zero.pdf")));
  const QStringList before = FilesIn(temp.path());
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
    EXPECT_EQ(FilesIn(temp.path()), before);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CliInputTest,
    ::testing::Values(TInputCase{"Missing", QStringLiteral("missing.pdf"), "No such file"},
                      TInputCase{"Folder", QStringLiteral("a folder.pdf"), "is a folder"},
                      TInputCase{"Pipe", QStringLiteral("a pipe.pdf"), "is a pipe"},
                      TInputCase{"LinkToDevZero", QStringLiteral("zero.pdf"), "is a device"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- what stands in the way of an output ----------------------------------------------

// What a test puts where a program is to write.
enum class TObstacle {
  File,          // a file of the user's
  DanglingLink,  // a link to nothing: writing through it would create a file elsewhere
  LongName,      // a name one byte longer than the file system allows
  ReadOnlyFolder,
};

struct TObstacleCase {
  const char* name;
  TObstacle obstacle;
  const char* says;
};

constexpr int kNameMax = 255;  // ext4, tmpfs and most others

// Lays `obstacle` for an output that would be `folder`/`name`; returns the output's path.
QString LayObstacle(TObstacle obstacle, const QString& folder, const QString& name) {
  switch (obstacle) {
    case TObstacle::File:
      WriteAll(folder + u'/' + name, "mine");
      return folder + u'/' + name;
    case TObstacle::DanglingLink:
      EXPECT_TRUE(QFile::link(folder + QStringLiteral("/nowhere"), folder + u'/' + name));
      return folder + u'/' + name;
    case TObstacle::LongName:
      return folder + u'/' + QString(kNameMax + 1 - name.size(), u'n') + name;
    case TObstacle::ReadOnlyFolder:
      EXPECT_EQ(::chmod(EncodePath(folder).constData(), 0555), 0);
      return folder + u'/' + name;
  }
  return {};
}

// True when this user can write into a folder whose modes forbid it (root can).
bool ModesBindUs(const QString& folder) {
  const QString probe = folder + QStringLiteral("/probe");
  const int fd = ::open(EncodePath(probe).constData(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return true;
  ::close(fd);
  ::unlink(EncodePath(probe).constData());
  return false;
}

enum class TCliRoad { Whole, TiffOnly, OcrOnly };

struct TDestinationCase {
  TObstacleCase obstacle;
  TCliRoad road;
};

class CliDestinationTest : public CliStandInEngineTest,
                           public ::testing::WithParamInterface<TDestinationCase> {};

TEST_P(CliDestinationTest, IsRefusedBeforeAnyRenderingOrRecognitionWithOneLine) {
  const TObstacleCase& obstacle = GetParam().obstacle;
  const QString folder = Work + QStringLiteral("/out");
  ASSERT_TRUE(QDir().mkpath(folder));
  Script(QStringLiteral("status %1 0\n").arg(kRunning));
  QString source = folder + QStringLiteral("/text_en.pdf");
  ASSERT_TRUE(QFile::copy(kFixtures + QStringLiteral("/text_en.pdf"), source));
  QStringList arguments = {QStringLiteral("-q")};
  QString output;
  switch (GetParam().road) {
    case TCliRoad::Whole:
      if (obstacle.obstacle == TObstacle::LongName) {
        // A 252-byte source name is fine; its 256-byte name with "_OCR" is not.
        const QString stem = QString(kNameMax + 1 - 8, u'n');
        ASSERT_TRUE(QFile::rename(source, folder + u'/' + stem + QStringLiteral(".pdf")));
        source = folder + u'/' + stem + QStringLiteral(".pdf");
        output = folder + u'/' + stem + QStringLiteral("_OCR.pdf");
      } else {
        output = LayObstacle(obstacle.obstacle, folder, QStringLiteral("text_en_OCR.pdf"));
      }
      arguments << source;
      break;
    case TCliRoad::TiffOnly:
      output = LayObstacle(obstacle.obstacle, folder, QStringLiteral("o.tif"));
      arguments << QStringLiteral("--tiff") << output << source;
      break;
    case TCliRoad::OcrOnly:
      output = LayObstacle(obstacle.obstacle, folder, QStringLiteral("o.pdf"));
      arguments << QStringLiteral("--ocr") << Tiff << output;
      break;
  }
  if (obstacle.obstacle == TObstacle::ReadOnlyFolder && !ModesBindUs(folder))
    GTEST_SKIP() << "this user writes into read-only folders";
  const QStringList before = FilesIn(folder);

  const TCliResult result = RunApp(arguments);
  ::chmod(EncodePath(folder).constData(), 0755);
  EXPECT_EQ(result.ExitCode, 1);
  ASSERT_EQ(Lines(result.Err).size(), 1) << S(result.Err);
  EXPECT_TRUE(result.Err.startsWith(QStringLiteral("zelvan-cli: "))) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(obstacle.obstacle == TObstacle::ReadOnlyFolder ? folder : output))
      << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QString::fromUtf8(obstacle.says))) << S(result.Err);
  EXPECT_EQ(FilesIn(folder), before);
  EXPECT_FALSE(QFileInfo::exists(Cache())) << "the refusal came after the cache folder was made";
  EXPECT_FALSE(QFileInfo::exists(Calls())) << "the engine was loaded";
  if (obstacle.obstacle == TObstacle::File) {
    EXPECT_EQ(ReadAll(output), QByteArray("mine"));
  }
}

const TObstacleCase kObstacles[] = {
    {"File", TObstacle::File, " already exists; "},
    {"DanglingLink", TObstacle::DanglingLink, " already exists; "},
    {"LongName", TObstacle::LongName, "longer than the 255 bytes the file system allows"},
    {"ReadOnlyFolder", TObstacle::ReadOnlyFolder, "Permission denied"},
};

std::vector<TDestinationCase> DestinationCases() {
  std::vector<TDestinationCase> cases;
  for (const TCliRoad road : {TCliRoad::Whole, TCliRoad::TiffOnly, TCliRoad::OcrOnly})
    for (const TObstacleCase& obstacle : kObstacles) cases.push_back({obstacle, road});
  return cases;
}

std::string DestinationCaseName(const ::testing::TestParamInfo<TDestinationCase>& info) {
  const char* const roads[] = {"Whole", "Tiff", "Ocr"};
  return std::string(roads[static_cast<int>(info.param.road)]) + info.param.obstacle.name;
}

INSTANTIATE_TEST_SUITE_P(Outputs, CliDestinationTest, ::testing::ValuesIn(DestinationCases()),
                         DestinationCaseName);

// ---- the recogniser's half against a stand-in engine ---------------------------------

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
  ASSERT_EQ(Lines(result.Err).size(), 1) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("No searchable PDF written for ") + Tiff))
      << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QString::fromUtf8(GetParam().says))) << S(result.Err);
  EXPECT_EQ(FilesIn(Work), QStringList{QStringLiteral("scan.tif")});
}

INSTANTIATE_TEST_SUITE_P(Engine, CliStandInEngineFailureTest,
                         ::testing::Values(TOcrFailureCase{"ImageLoad", "img_load 0x70000103",
                                                           "Image load error:1879048451"},
                                           TOcrFailureCase{"Save", "save 0x70000020",
                                                           "PDF save error:1879048224"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A program run on a pseudo-terminal of its own, as its controlling terminal: what it shows
// there is collected, and what a user types (Ctrl+C) can be sent to it.
class TTerminalChild {
 public:
  TTerminalChild(const QString& program, const QStringList& arguments, const QString& tempFolder) {
    // Everything the child needs is made before the fork.
    std::vector<QByteArray> storage = {EncodePath(program)};
    for (const QString& argument : arguments) storage.push_back(EncodePath(argument));
    const std::vector<char*> argv = Pointers(storage);
    std::vector<QByteArray> envStorage = ChildEnvironment(tempFolder);
    const std::vector<char*> envp = Pointers(envStorage);
    FPid = ::forkpty(&FTerminal, nullptr, nullptr, nullptr);
    if (FPid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }

  ~TTerminalChild() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FTerminal >= 0) ::close(FTerminal);
  }

  TTerminalChild(const TTerminalChild&) = delete;
  TTerminalChild& operator=(const TTerminalChild&) = delete;

  const QByteArray& Shown() const { return FShown; }

  // Collects what is shown until it contains `text` (true) or the terminal closes.
  bool WaitFor(const QByteArray& text) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!FShown.contains(text)) {
      if (!ReadSome() || std::chrono::steady_clock::now() > deadline) return FShown.contains(text);
    }
    return true;
  }

  // Types `keys` on the terminal: Ctrl+C ("\x03") reaches the program as SIGINT.
  bool Type(const QByteArray& keys) {
    return ::write(FTerminal, keys.constData(), static_cast<size_t>(keys.size())) == keys.size();
  }

  // Collects the rest and waits for the end; the exit status, -1 when killed by a signal or
  // still running past kHangBound.
  int Finish() {
    if (FPid <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (ReadSome() && std::chrono::steady_clock::now() < deadline) {
    }
    if (FTerminal >= 0) ::kill(FPid, SIGKILL);  // the terminal is still open: it hangs
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
    return WIFEXITED(status) && FTerminal < 0 ? WEXITSTATUS(status) : -1;
  }

 private:
  // Reads what comes within a moment; false once the terminal has closed (EIO when the
  // child has closed its side).
  bool ReadSome() {
    if (FTerminal < 0) return false;
    pollfd fd = {FTerminal, POLLIN, 0};
    if (::poll(&fd, 1, 50) == 0) return true;
    char buffer[4096];
    const ssize_t got = ::read(FTerminal, buffer, sizeof buffer);
    if (got > 0) {
      FShown.append(buffer, static_cast<qsizetype>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) return true;
    ::close(FTerminal);
    FTerminal = -1;
    return false;
  }

  pid_t FPid = -1;
  int FTerminal = -1;
  QByteArray FShown;
};

// Runs a program on a pseudo-terminal; returns what it wrote there and its exit status.
std::pair<QByteArray, int> RunOnTerminal(const QString& program, const QStringList& arguments,
                                         const QString& tempFolder) {
  TTerminalChild child(program, arguments, tempFolder);
  const int status = child.Finish();
  return {child.Shown(), status};
}

TEST_F(CliStandInEngineTest, OnATerminalAStatusLineFollowsTheLinesUnlessQuiet) {
  Script(QStringLiteral("status %1 %1 0\nprogress 40 100\n").arg(kRunning));
  const auto [shown, status] = RunOnTerminal(App + QStringLiteral("/zelvan-cli"),
                                             {QStringLiteral("--ocr"), Tiff, Pdf}, FTemp.path());
  EXPECT_EQ(status, 0) << shown.toStdString();
  // The recogniser's half alone knows no page count: the per-cent, and the time since the start.
  EXPECT_TRUE(shown.contains("\r\033[Kscan.pdf: recognising 40 %, 0:0")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("scan.pdf: recognising 100 %, 0:0")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(" elapsed")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Searchable PDF written: ")) << shown.toStdString();

  ASSERT_TRUE(QFile::remove(Pdf));
  const auto [quiet, quietStatus] =
      RunOnTerminal(App + QStringLiteral("/zelvan-cli"),
                    {QStringLiteral("--quiet"), QStringLiteral("--ocr"), Tiff, Pdf}, FTemp.path());
  EXPECT_EQ(quietStatus, 0) << quiet.toStdString();
  EXPECT_TRUE(quiet.isEmpty()) << quiet.toStdString();
  EXPECT_TRUE(QFileInfo::exists(Pdf));
}

// A file name too long for the terminal loses its middle: the status line stays one line.
TEST_F(CliStandInEngineTest, OnATerminalALongFileNameIsShortenedInTheMiddle) {
  Script(QStringLiteral("status %1 0\nprogress 40\n").arg(kRunning));
  const QString name = QStringLiteral("begin-") + QString(150, u'x') + QStringLiteral("-end.pdf");
  const auto [shown, status] =
      RunOnTerminal(App + QStringLiteral("/zelvan-cli"),
                    {QStringLiteral("--ocr"), Tiff, Work + u'/' + name}, FTemp.path());
  EXPECT_EQ(status, 0) << shown.toStdString();
  QByteArray line;  // the status line with the engine's progress
  for (const QByteArray& piece : shown.split('\r'))
    if (piece.contains("recognising 40 %")) line = piece;
  ASSERT_TRUE(line.startsWith("\033[Kbegin-")) << shown.toStdString();
  EXPECT_LT(line.size() - 3, 80) << line.toStdString();  // a terminal that tells no width
  EXPECT_TRUE(line.contains("xx...xx")) << line.toStdString();
  EXPECT_TRUE(line.contains("x-end.pdf: recognising 40 %, 0:0")) << line.toStdString();
}

struct TCtrlCCase {
  const char* name;
  TCliRoad road;
  bool whileRendering;  // else while recognising (the stand-in engine runs until cancelled)
  const char* says;     // %1: the file given
};

class CliCtrlCTest : public CliStandInEngineTest,
                     public ::testing::WithParamInterface<TCtrlCCase> {};

// Ctrl+C typed on the terminal in each phase of each road: the file ends as cancelled, in
// English, and nothing is written.
TEST_P(CliCtrlCTest, EndsTheFileAsCancelledInEnglish) {
  const TCtrlCCase& param = GetParam();
  Script(QStringLiteral("status %1\nprogress 10\n").arg(kRunning));
  QString input = Tiff;
  if (param.road != TCliRoad::OcrOnly) {
    if (param.whileRendering) {
      // A page MuPDF takes more than a minute over.
      AddPdfLayerAnd(QStringLiteral("scan3.pdf"));
      input = Work + QStringLiteral("/heavy.pdf");
      ASSERT_TRUE(zelvan::fixtures::ManyStrokes(400000).Write(EncodePath(input).toStdString()));
    } else {
      AddPdfLayerAnd(QStringLiteral("scan3.pdf"));
      input = Work + QStringLiteral("/scan3.pdf");
    }
  }
  const QStringList before = FilesIn(Work);
  QStringList arguments;
  if (param.road == TCliRoad::TiffOnly)
    arguments << QStringLiteral("--tiff") << Work + QStringLiteral("/out.tif") << input;
  else if (param.road == TCliRoad::OcrOnly)
    arguments << QStringLiteral("--ocr") << input << Pdf;
  else
    arguments << input;
  TTerminalChild child(App + QStringLiteral("/zelvan-cli"), arguments, FTemp.path());
  // The stand-in engine's progress stays where its script puts it; the road's share of it
  // depends on how the pages went to the engine, so only the phase is waited for.
  ASSERT_TRUE(child.WaitFor(param.whileRendering ? QByteArray(": rendering page 1 of ")
                                                 : QByteArray(": recognising ")))
      << child.Shown().toStdString();
  ASSERT_TRUE(child.Type("\x03"));
  EXPECT_EQ(child.Finish(), 130) << child.Shown().toStdString();
  const QString shown = DecodePath(child.Shown());
  EXPECT_TRUE(shown.contains(QString::fromUtf8(param.says).arg(input))) << S(shown);
  EXPECT_FALSE(shown.contains(QStringLiteral("Anwender"))) << S(shown);
  EXPECT_FALSE(shown.contains(QStringLiteral("Abbruch"))) << S(shown);
  EXPECT_EQ(FilesIn(Work), before);
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, CliCtrlCTest,
    ::testing::Values(TCtrlCCase{"WholeRoadWhileRendering", TCliRoad::Whole, true,
                                 "No searchable PDF written for %1: cancelled"},
                      TCtrlCCase{"WholeRoadWhileRecognising", TCliRoad::Whole, false,
                                 "No searchable PDF written for %1: cancelled"},
                      TCtrlCCase{"TiffWhileRendering", TCliRoad::TiffOnly, true,
                                 "No TIFF written for %1: cancelled"},
                      TCtrlCCase{"OcrWhileRecognising", TCliRoad::OcrOnly, false,
                                 "No searchable PDF written for %1: cancelled"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(CliStandInEngineTest, CtrlCStopsTheRecognitionCleanlyAndSaysSoInEnglish) {
  Script(QStringLiteral("status %1\nprogress 10\n").arg(kRunning));  // runs until cancelled
  TChild child(App + QStringLiteral("/zelvan-cli"), {QStringLiteral("--ocr"), Tiff, Pdf},
               FTemp.path());
  // Interrupt once the job polls the engine: the stand-in records each status query.
  ASSERT_TRUE(child.WaitUntil([&] {
    return ReadAll(Calls()).contains("Ocr_ProcessPages 13 0 0 0 0 2");
  })) << child.ErrSoFar().toStdString();
  ASSERT_EQ(::kill(child.Pid(), SIGINT), 0);
  const TCliResult result = child.Finish();
  EXPECT_EQ(result.ExitCode, 130) << S(result.Err);
  EXPECT_TRUE(
      result.Err.contains(QStringLiteral("No searchable PDF written for %1: cancelled").arg(Tiff)))
      << S(result.Err);
  EXPECT_FALSE(result.Err.contains(QStringLiteral("Anwender Abbruch"))) << S(result.Err);
  EXPECT_EQ(FilesIn(Work), QStringList{QStringLiteral("scan.tif")});  // no PDF, no part file
  EXPECT_TRUE(ReadAll(Calls()).contains("Ocr_ProcessPages 13 0 0 0 0 4"))
      << "the engine was not told to stop";
}

// The interrupt comes while the engine saves: the body completes the PDF, and the user is
// told that it is there although the program stops.
TEST_F(CliStandInEngineTest, CtrlCDuringTheSaveKeepsTheCompletePdfAndSaysSo) {
  Script(QStringLiteral("status %1 0\nsave_signal %2\n").arg(kRunning).arg(SIGINT));
  const TCliResult result = RunApp({QStringLiteral("-q"), QStringLiteral("--ocr"), Tiff, Pdf});
  EXPECT_EQ(result.ExitCode, 130) << S(result.Err);
  EXPECT_EQ(Lines(result.Err).size(), 1) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(
      QStringLiteral("Searchable PDF written: %1 (cancelled after it was complete)").arg(Pdf)))
      << S(result.Err);
  EXPECT_TRUE(ReadAll(Pdf).startsWith("%PDF-1.4")) << "not the stand-in's complete PDF";
  EXPECT_EQ(FilesIn(Work), (QStringList{QStringLiteral("scan.pdf"), QStringLiteral("scan.tif")}));
}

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
  // The TIFF reached the engine, without a name in the cache folder, and is gone now.
  EXPECT_TRUE(ReadAll(Calls()).contains("Img_LoadFile 13 /proc/self/fd/"))
      << ReadAll(Calls()).toStdString();
  EXPECT_TRUE(FilesIn(FTemp.path() + QStringLiteral("/ZELVANCache")).isEmpty());
  EXPECT_EQ(FilesIn(Work),
            (QStringList{QStringLiteral("scan.tif"), QStringLiteral("text_en.pdf")}));
}

struct TNotTiffCase {
  const char* name;
  QByteArray content;
};

class CliNotTiffTest : public CliStandInEngineTest,
                       public ::testing::WithParamInterface<TNotTiffCase> {};

// Said in plain words before the engine is loaded, not in the image library's.
TEST_P(CliNotTiffTest, OcrRefusesItAsNotATiff) {
  const QString input = Work + QStringLiteral("/input.tif");
  WriteAll(input, GetParam().content);
  const TCliResult result = RunApp({QStringLiteral("--ocr"), input, Pdf});
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Err, QStringLiteral("zelvan-cli: %1 is not a TIFF file\n").arg(input));
  EXPECT_FALSE(QFileInfo::exists(Calls())) << "the engine was loaded";
  EXPECT_FALSE(QFileInfo::exists(Pdf));
}

INSTANTIATE_TEST_SUITE_P(Inputs, CliNotTiffTest,
                         ::testing::Values(TNotTiffCase{"Pdf", QByteArray("%PDF-1.7\n%%EOF\n")},
                                           TNotTiffCase{"Png", QByteArray("\x89PNG\r\n\x1a\n", 8)},
                                           TNotTiffCase{"Empty", QByteArray()},
                                           TNotTiffCase{"ShortHeader", QByteArray("II*")},
                                           TNotTiffCase{"WrongNumber",
                                                        QByteArray("II\x2b\x01", 4)}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// A PDF cut short: the pages that lost part of their content are named, on the terminal even
// when quiet and in the report's "warnings", and the searchable PDF is written with them.
TEST_F(CliStandInEngineTest, ADamagedPdfIsWrittenWithALineForEachPageThatLostContent) {
  ASSERT_TRUE(QFile::copy(kProductDir + QStringLiteral("/dynapdf.so"),
                          App + QStringLiteral("/dynapdf.so")));
  const QString source = Work + QStringLiteral("/cut.pdf");
  ASSERT_TRUE(zelvan::fixtures::WriteBytes(EncodePath(source).toStdString(),
                                           zelvan::fixtures::ImagePagesCutShort(4, 2)));
  Script(QStringLiteral("status %1 0\nprogress 100\n").arg(kRunning));
  const QString report = FTemp.path() + QStringLiteral("/report.jsonl");
  const TCliResult result =
      RunApp({QStringLiteral("-q"), QStringLiteral("--report"), report, source});
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  const QStringList warnings = {
      QStringLiteral("Page 3 of 4: part of its content could not be read (the PDF is damaged); "
                     "it is rendered without it"),
      QStringLiteral("Page 4 of 4: part of its content could not be read (the PDF is damaged); "
                     "it is rendered without it")};
  const QStringList lines = Lines(result.Err);
  ASSERT_EQ(lines.size(), 2) << S(result.Err);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(lines[i].endsWith(warnings[i])) << S(lines[i]);
  EXPECT_TRUE(QFileInfo::exists(Work + QStringLiteral("/cut_OCR.pdf")));
  const QJsonObject line = QJsonDocument::fromJson(ReadAll(report)).object();
  EXPECT_EQ(line.value(QStringLiteral("status")).toString(), QStringLiteral("written"));
  EXPECT_EQ(line.value(QStringLiteral("warnings")).toArray(), QJsonArray::fromStringList(warnings));
}

// An image is read as a one-page document. Its searchable PDF is a PDF named after the image's
// whole name, so that linn.png and linn.pdf beside it get one each.
TEST_F(CliStandInEngineTest, AnImageGivesAPdfNamedAfterItsWholeName) {
  AddPdfLayerAnd(QStringLiteral("text_en.pdf"));
  ASSERT_TRUE(
      QFile::rename(Work + QStringLiteral("/text_en.pdf"), Work + QStringLiteral("/linn.pdf")));
  QImage page(300, 200, QImage::Format_Grayscale8);
  page.fill(Qt::white);
  ASSERT_TRUE(page.save(Work + QStringLiteral("/linn.png"), "PNG"));
  QByteArray gray = "P5\n300 200\n255\n";
  gray.append(QByteArray(300 * 200, '\xF0'));
  WriteAll(Work + QStringLiteral("/fax.PGM"), gray);
  Script(QStringLiteral("status %1 0\nprogress 100\n").arg(kRunning));
  const QString report = FTemp.path() + QStringLiteral("/report.jsonl");
  const TCliResult result = RunApp(
      {QStringLiteral("-q"), QStringLiteral("--report"), report, Work + QStringLiteral("/linn.png"),
       Work + QStringLiteral("/linn.pdf"), Work + QStringLiteral("/fax.PGM")});
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_EQ(FilesIn(Work),
            (QStringList{QStringLiteral("fax.PGM"), QStringLiteral("fax.PGM_OCR.pdf"),
                         QStringLiteral("linn.pdf"), QStringLiteral("linn.png"),
                         QStringLiteral("linn.png_OCR.pdf"), QStringLiteral("linn_OCR.pdf"),
                         QStringLiteral("scan.tif")}));
  const QList<QByteArray> lines = ReadAll(report).trimmed().split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(
      QJsonDocument::fromJson(lines[0]).object().value(QStringLiteral("destination")).toString(),
      Work + QStringLiteral("/linn.png_OCR.pdf"));

  // The destination checks apply to that name: it is never replaced.
  const TCliResult again = RunApp({QStringLiteral("-q"), Work + QStringLiteral("/linn.png")});
  EXPECT_EQ(again.ExitCode, 1);
  EXPECT_TRUE(again.Err.contains(QStringLiteral("linn.png_OCR.pdf already exists")))
      << S(again.Err);
}

struct TKillCase {
  const char* name;
  bool inRecognition;  // else while the pages are rendered
};

class CliKillTest : public CliStandInEngineTest, public ::testing::WithParamInterface<TKillCase> {};

// The intermediate TIFF has no name in the cache folder, so even kill -9 leaves none behind.
TEST_P(CliKillTest, AKilledRoadLeavesNoTiffInTheCacheFolder) {
  AddPdfLayerAnd(QStringLiteral("scan3.pdf"));
  Script(QStringLiteral("status %1\nprogress 10\n").arg(kRunning));  // runs until cancelled
  TChild child(App + QStringLiteral("/zelvan-cli"), {Work + QStringLiteral("/scan3.pdf")},
               FTemp.path());
  if (GetParam().inRecognition)
    ASSERT_TRUE(child.WaitUntil([&] {
      return ReadAll(Calls()).contains("Ocr_ProcessPages 13 0 0 0 0 2");
    })) << child.ErrSoFar().toStdString();
  else
    ASSERT_TRUE(child.WaitForErr("Page 1 of 3")) << child.ErrSoFar().toStdString();
  ASSERT_TRUE(HoldsFileIn(child.Pid(), Cache())) << "the TIFF is not open in the cache folder";
  ASSERT_EQ(::kill(child.Pid(), SIGKILL), 0);
  EXPECT_EQ(child.Finish().ExitCode, -1);
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
  EXPECT_EQ(FilesIn(Work), (QStringList{QStringLiteral("scan.tif"), QStringLiteral("scan3.pdf")}));
}

INSTANTIATE_TEST_SUITE_P(Moments, CliKillTest,
                         ::testing::Values(TKillCase{"WhileRendering", false},
                                           TKillCase{"WhileRecognising", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- files the whole road refuses ------------------------------------------------------

struct TRefusedFileCase {
  const char* name;
  QString file;      // in the work folder
  const char* says;  // in the one line
  bool beforeRendering;
};

class CliRefusedFileTest : public ::testing::TestWithParam<TRefusedFileCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FTemp.isValid());
    Work = FTemp.path() + QStringLiteral("/work");
    ASSERT_TRUE(QDir().mkpath(Work + QStringLiteral("/a folder.pdf")));
    for (const char* name : {"encrypted.pdf", "text.pdf", "empty.pdf", "zeropages.pdf"})
      ASSERT_TRUE(QFile::copy(kFixtures + u'/' + QString::fromUtf8(name),
                              Work + u'/' + QString::fromUtf8(name)));
    for (const QString& name :
         {QStringLiteral("quote\"s.pdf"), QStringLiteral("a\" PID=\"%1\" b.pdf").arg(PeerToken()),
          QStringLiteral("taken.pdf")})
      ASSERT_TRUE(QFile::copy(kFixtures + QStringLiteral("/text_en.pdf"), Work + u'/' + name));
    WriteAll(Work + QStringLiteral("/taken_OCR.pdf"), "mine");
    ASSERT_EQ(::mkfifo(EncodePath(Work + QStringLiteral("/a pipe.pdf")).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), Work + QStringLiteral("/zero.pdf")));
  }

  QTemporaryDir FTemp;
  QString Work;
};

TEST_P(CliRefusedFileTest, GetsOneLineStatus1AndNothingIsWritten) {
  const QStringList before = FilesIn(Work);
  const QString file = Work + u'/' + GetParam().file;
  const TCliResult result = RunProgram(kCli, {QStringLiteral("-q"), file}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 1);
  ASSERT_EQ(Lines(result.Err).size(), 1) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(GetParam().file)) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QString::fromUtf8(GetParam().says))) << S(result.Err);
  // A refusal fails the run: it never says "skipped", which --skip-existing alone does.
  EXPECT_FALSE(result.Err.contains(QStringLiteral("skipped"))) << S(result.Err);
  EXPECT_EQ(FilesIn(Work), before);
  EXPECT_EQ(ReadAll(Work + QStringLiteral("/taken_OCR.pdf")), QByteArray("mine"));
  const QString cache = FTemp.path() + QStringLiteral("/ZELVANCache");
  if (GetParam().beforeRendering)
    EXPECT_FALSE(QFileInfo::exists(cache)) << "refused only after the work began";
  else
    EXPECT_TRUE(FilesIn(cache).isEmpty()) << S(FilesIn(cache).join(u' '));
}

std::vector<TRefusedFileCase> RefusedFileCases() {
  std::vector<TRefusedFileCase> cases = {
      {"Missing", QStringLiteral("missing.pdf"), "No such file", true},
      {"Folder", QStringLiteral("a folder.pdf"), "is a folder", true},
      {"Pipe", QStringLiteral("a pipe.pdf"), "is a pipe", true},
      {"LinkToDevZero", QStringLiteral("zero.pdf"), "is a device", true},
      {"QuoteInName", QStringLiteral("quote\"s.pdf"), "holds a double quote", true},
      {"RequestFieldsInName", QStringLiteral("a\" PID=\"%1\" b.pdf").arg(PeerToken()),
       "holds a double quote", true},
      {"DestinationExists", QStringLiteral("taken.pdf"), "taken_OCR.pdf already exists; ", true},
  };
  // These the PDF layer refuses: with its reason, and nothing after it.
  cases.push_back({"Encrypted", QStringLiteral("encrypted.pdf"),
                   "File is encrypted! The file needs a password, which ZELVAN does not ask for",
                   false});
  cases.push_back(
      {"NoPages", QStringLiteral("zeropages.pdf"), ": No Images (the PDF has no pages)", false});
  cases.push_back({"TextFile", QStringLiteral("text.pdf"), "No searchable PDF written for", false});
  cases.push_back(
      {"EmptyFile", QStringLiteral("empty.pdf"), "No searchable PDF written for", false});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Files, CliRefusedFileTest, ::testing::ValuesIn(RefusedFileCases()),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct TCacheCase {
  const char* name;
  const char* folder;  // below the test's folder: where the cache folder is to be
  const char* says;
};

class CliCacheFolderTest : public ::testing::TestWithParam<TCacheCase> {};

TEST_P(CliCacheFolderTest, AnUnusableCacheFolderIsRefusedBeforeRenderingWithOneLine) {
  QTemporaryDir temp;
  const QString source = temp.path() + QStringLiteral("/text_en.pdf");
  ASSERT_TRUE(QFile::copy(kFixtures + QStringLiteral("/text_en.pdf"), source));
  WriteAll(temp.path() + QStringLiteral("/a file"), "");
  const QString cacheBase = temp.path() + u'/' + QString::fromUtf8(GetParam().folder);
  const TCliResult result = RunProgram(kCli, {source}, cacheBase);
  EXPECT_EQ(result.ExitCode, 1);
  ASSERT_EQ(Lines(result.Err).size(), 1) << S(result.Err);
  EXPECT_TRUE(result.Err.startsWith(QStringLiteral("zelvan-cli: "))) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("cache folder"))) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QString::fromUtf8(GetParam().says))) << S(result.Err);
  EXPECT_FALSE(QFileInfo::exists(temp.path() + QStringLiteral("/text_en_OCR.pdf")));
}

INSTANTIATE_TEST_SUITE_P(Folders, CliCacheFolderTest,
                         ::testing::Values(TCacheCase{"BelowAFile", "a file", "Not a directory"},
                                           TCacheCase{"QuoteInPath", "q\"uote",
                                                      "holds a double quote"}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- the real road --------------------------------------------------------------------

using zelvan::test::MissingLanguageData;
using zelvan::test::TiffPageCount;

QString PdfText(const QString& path) { return zelvan::test::PdfText(path).simplified(); }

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

  TByteNamedTempDir FTemp;  // names that are not UTF-8 are made in it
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

// A name that is not UTF-8 is found, and the outputs get exactly its bytes.
TEST_F(CliRealRoadTest, TiffKeepsTheBytesOfANameThatIsNotUtf8) {
  const QString pdf = Work + u'/' + Latin1Name("scan-", ".pdf");
  const QString tiff = Work + u'/' + Latin1Name("out-", ".tif");
  ASSERT_EQ(::rename(EncodePath(Work + QStringLiteral("/scan3.pdf")).constData(),
                     EncodePath(pdf).constData()),
            0);
  const TCliResult result = RunProgram(kCli, {QStringLiteral("--tiff"), tiff, pdf}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_EQ(TiffPageCount(tiff), 3);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("TIFF written: ") + tiff)) << S(result.Err);
  EXPECT_EQ(NativeNamesIn(Work),
            (QList<QByteArray>{"out-\xE4.tif", "scan-\xE4.pdf", "text_en.pdf"}));
}

// A page too large for 300 dpi is rendered at a lower resolution: the job goes on, and the
// note is a line of its own, not the reason of a failure.
TEST_F(CliRealRoadTest, TiffOfAPageTooLargeFor300DpiNotesItsResolutionAndSucceeds) {
  zelvan::fixtures::TPlainPdf tall;
  tall.AddPage(1200, 8400, "0 0 1 rg 100 100 1000 8200 re f");
  const QString pdf = Work + QStringLiteral("/tall.pdf");
  ASSERT_TRUE(tall.Write(pdf.toStdString()));
  const QString tiff = Work + QStringLiteral("/tall.tif");
  const TCliResult result = RunProgram(kCli, {QStringLiteral("--tiff"), tiff, pdf}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_EQ(TiffPageCount(tiff), 1);
  EXPECT_TRUE(
      result.Err.contains(QStringLiteral("Page 1 is too large for 300 dpi; rendered at 274 dpi")))
      << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("TIFF written: ") + tiff)) << S(result.Err);
}

// The centre of each word of a PDF page as pdftotext -bbox gives it, by the word's text.
QMap<QString, QPointF> WordCentres(const QString& pdf) {
  QMap<QString, QPointF> centres;
  static const QRegularExpression word(QStringLiteral(
      R"re(<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)" yMax="([0-9.]+)">([^<]*)</word>)re"));
  for (const QRegularExpressionMatch& m :
       word.globalMatch(zelvan::test::PdfText(pdf, {.Bbox = true}))) {
    centres.insert(m.captured(5),
                   QPointF((m.captured(1).toDouble() + m.captured(3).toDouble()) / 2,
                           (m.captured(2).toDouble() + m.captured(4).toDouble()) / 2));
  }
  return centres;
}

// A poster-sized bilevel page (14000 pixels square at 300 dpi) goes the whole road: the
// converter renders it at the resolution the page limit allows, the recogniser takes that
// page (reading it reduced), and its words are searchable where they are printed.
TEST_F(CliRealRoadTest, WholeRoadRecognisesAPosterSizedPage) {
  if (const std::string missing = MissingLanguageData(); !missing.empty()) GTEST_SKIP() << missing;
  zelvan::fixtures::TPlainPdf poster;
  const int font = poster.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // A small bilevel image in a corner makes the page render bilevel, as a scanned poster does.
  const int image =
      poster.AddStream(std::string(8, '\xF0'),
                       "/Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceGray "
                       "/BitsPerComponent 1 ");
  const double side = 14000 * 72.0 / 300;  // 3360 points
  std::string content = "q 200 0 0 200 100 100 cm /Im1 Do Q BT /F1 90 Tf";
  const char* lines[] = {"Quarterly report", "Delivery schedule", "Warehouse inventory"};
  for (int i = 0; i < 3; ++i) {
    content += " 1 0 0 1 " + std::to_string(400 + 700 * i) + " " + std::to_string(2800 - 900 * i) +
               " Tm (" + lines[i] + ") Tj";
  }
  content += " ET";
  poster.AddPage(side, side, content,
                 "/Resources << /Font << /F1 " + zelvan::fixtures::TPlainPdf::Ref(font) +
                     " >> /XObject << /Im1 " + zelvan::fixtures::TPlainPdf::Ref(image) + " >> >>");
  const QString pdf = Work + QStringLiteral("/poster.pdf");
  ASSERT_TRUE(poster.Write(pdf.toStdString()));

  const TCliResult result = RunProgram(kCli, {pdf}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_TRUE(
      result.Err.contains(QStringLiteral("Page 1 is too large for 300 dpi; rendered at 262 dpi")))
      << S(result.Err);
  const QString output = Work + QStringLiteral("/poster_OCR.pdf");
  ASSERT_TRUE(QFileInfo::exists(output)) << S(result.Err);
  const QMap<QString, QPointF> printed = WordCentres(pdf);
  const QMap<QString, QPointF> found = WordCentres(output);
  for (const QString& word : {QStringLiteral("Quarterly"), QStringLiteral("schedule"),
                              QStringLiteral("Warehouse"), QStringLiteral("inventory")}) {
    ASSERT_TRUE(printed.contains(word)) << S(word);
    ASSERT_TRUE(found.contains(word)) << S(word) << " not found in: " << S(PdfText(output));
    // Within a tenth of the text's size on a page 3360 points wide.
    EXPECT_NEAR(found[word].x(), printed[word].x(), 9) << S(word);
    EXPECT_NEAR(found[word].y(), printed[word].y(), 9) << S(word);
  }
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
  if (const std::string missing = MissingLanguageData(); !missing.empty()) GTEST_SKIP() << missing;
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

  // Given back, the output is known by what the writer put in its document information.
  const TCliResult again = RunProgram(kCli, {output}, FTemp.path());
  EXPECT_EQ(again.ExitCode, 1) << S(again.Err);
  EXPECT_TRUE(
      again.Err.contains(output + QStringLiteral(" is already a searchable PDF made by ZELVAN")))
      << S(again.Err);
  EXPECT_FALSE(QFileInfo::exists(Work + QStringLiteral("/text_en_OCR_OCR.pdf")));
}

// On a terminal each file has one status line: the pages as they are rendered, then the
// recognition's per-cent with the page it stands at, up to 100 % before the outcome. No line
// per page scrolls by.
TEST_F(CliRealRoadTest, WholeRoadOnATerminalShowsOneStatusLineInsteadOfPageLines) {
  if (const std::string missing = MissingLanguageData(); !missing.empty()) GTEST_SKIP() << missing;
  const auto [shown, status] =
      RunOnTerminal(kCli, {Work + QStringLiteral("/scan3.pdf")}, FTemp.path());
  EXPECT_EQ(status, 0) << shown.toStdString();
  EXPECT_FALSE(shown.contains("Page 1 of 3")) << shown.toStdString();
  for (const char* line : {"\r\033[Kscan3.pdf: rendering page 1 of 3, 0:0",
                           "\r\033[Kscan3.pdf: rendering page 3 of 3, 0:",
                           "\r\033[Kscan3.pdf: recognising 100 % (page 3 of 3), 0:"})
    EXPECT_TRUE(shown.contains(line)) << line << " not in: " << shown.toStdString();
  // The recognition moves within pages, not only page by page.
  const QRegularExpression recognising(QStringLiteral("recognising (\\d+) % \\(page"));
  QStringList values;
  for (const QRegularExpressionMatch& match : recognising.globalMatch(QString::fromUtf8(shown)))
    if (!values.contains(match.captured(1))) values.append(match.captured(1));
  EXPECT_GT(values.size(), 3) << S(values.join(u' '));
  const qsizetype done = shown.indexOf("recognising 100 %");
  const qsizetype written = shown.indexOf("Searchable PDF written: ");
  EXPECT_TRUE(done >= 0 && written > done) << shown.toStdString();
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
}

TEST_F(CliRealRoadTest, WholeRoadKeepsTheBytesOfANameThatIsNotUtf8) {
  if (const std::string missing = MissingLanguageData(); !missing.empty()) GTEST_SKIP() << missing;
  const QString pdf = Work + u'/' + Latin1Name("scan-", ".pdf");
  ASSERT_EQ(::rename(EncodePath(Work + QStringLiteral("/text_en.pdf")).constData(),
                     EncodePath(pdf).constData()),
            0);
  const TCliResult result = RunProgram(kCli, {pdf}, FTemp.path());
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  const QString output = Work + u'/' + Latin1Name("scan-", "_OCR.pdf");
  EXPECT_TRUE(result.Err.contains(QStringLiteral("Searchable PDF written: ") + output))
      << S(result.Err);
  EXPECT_EQ(NativeNamesIn(Work),
            (QList<QByteArray>{"scan-\xE4.pdf", "scan-\xE4_OCR.pdf", "scan3.pdf"}));
  EXPECT_TRUE(PdfText(output).contains(QStringLiteral("lazy dog")));
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
}

// The user's own settings file wins over the installed one, and -l/--language over both, for
// one run; a language without its data is refused before any work with the package that
// brings it, and nothing is written.
TEST_F(CliRealRoadTest, LanguagesComeFromTheUsersFileAndTheCommandLine) {
  if (const std::string missing = MissingLanguageData({"eng"}); !missing.empty())
    GTEST_SKIP() << missing;
  const QString configHome = FTemp.path() + QStringLiteral("/config");
  ASSERT_TRUE(QDir().mkpath(configHome + QStringLiteral("/zelvan")));
  const QByteArray savedConfigHome = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", EncodePath(configHome));
  const struct {
    const char* Name;
    const char* UserFile;  // null: none
    QStringList Options;
    const char* Missing;  // the pack refused; null: the PDF is written
  } cases[] = {
      {"user's file wins", "languages = zzz\n", {}, "zzz"},
      {"-l wins over the user's file",
       "languages = zzz\n",
       {QStringLiteral("-l"), QStringLiteral("eng")},
       nullptr},
      {"--language wins over the installed file",
       nullptr,
       {QStringLiteral("--language"), QStringLiteral("eng+yyy")},
       "yyy"},
  };
  const QString pdf = Work + QStringLiteral("/text_en.pdf");
  const QString output = Work + QStringLiteral("/text_en_OCR.pdf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const QString userFile = configHome + QStringLiteral("/zelvan/NSOCR.conf");
    QFile::remove(userFile);
    if (c.UserFile != nullptr) WriteAll(userFile, c.UserFile);
    QFile::remove(output);
    const TCliResult result = RunProgram(kCli, c.Options + QStringList{pdf}, FTemp.path());
    if (c.Missing == nullptr) {
      EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
      EXPECT_TRUE(PdfText(output).contains(QStringLiteral("lazy dog"))) << S(result.Err);
    } else {
      EXPECT_EQ(result.ExitCode, 1) << S(result.Err);
      const QString language = QString::fromUtf8(c.Missing);
      EXPECT_TRUE(result.Err.contains(QStringLiteral("the language data for '%1' is missing: "
                                                     "install tesseract-ocr-%1")
                                          .arg(language)))
          << S(result.Err);
      EXPECT_FALSE(QFileInfo::exists(output));
      EXPECT_FALSE(result.Err.contains(QStringLiteral("Page 1 of"))) << "a page was rendered";
    }
    EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
  }
  qputenv("XDG_CONFIG_HOME", savedConfigHome);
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
  if (const std::string missing = MissingLanguageData(); !missing.empty()) GTEST_SKIP() << missing;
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

// ---- the road as one flow ---------------------------------------------------------------

// The image streams of every page of `pdf`, in page order, as qpdf reads them (base64).
QStringList PageImageStreams(const QString& pdf) {
  std::string json;
  if (zelvan::test::RunProgram({"qpdf", "--json=2", "--json-key=pages", "--json-key=qpdf",
                                "--json-stream-data=inline", S(pdf)},
                               &json) != 0)
    return {};
  const QJsonObject document = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  const QJsonObject objects = document[QStringLiteral("qpdf")].toArray().at(1).toObject();
  QStringList streams;
  for (const QJsonValue page : document[QStringLiteral("pages")].toArray())
    for (const QJsonValue image : page.toObject()[QStringLiteral("images")].toArray())
      streams.append(
          objects[QStringLiteral("obj:") + image.toObject()[QStringLiteral("object")].toString()]
              .toObject()[QStringLiteral("stream")]
              .toObject()[QStringLiteral("data")]
              .toString());
  return streams;
}

// The road that recognises while it renders makes the PDF the two halves make one after the
// other: the same pages, the same images byte for byte, the same text.
TEST_F(CliRealRoadTest, TheWholeRoadMakesThePdfOfItsTwoHalvesRunInARow) {
  if (const std::string missing = MissingLanguageData(); !missing.empty()) GTEST_SKIP() << missing;
  // Bilevel scans around pages of colour, gray and bilevel images: 10 pages.
  const QString pdf = Work + QStringLiteral("/mixed kinds.pdf");
  ASSERT_EQ(zelvan::test::RunProgram({"qpdf", "--empty", "--pages", S(Work) + "/scan3.pdf",
                                      S(kFixtures) + "/multipage.pdf", S(Work) + "/scan3.pdf", "--",
                                      S(pdf)}),
            0);
  const QString tiff = Work + QStringLiteral("/halves.tif");
  const QString halves = Work + QStringLiteral("/halves.pdf");
  const TCliResult converted =
      RunProgram(kCli, {QStringLiteral("-q"), QStringLiteral("--tiff"), tiff, pdf}, FTemp.path());
  ASSERT_EQ(converted.ExitCode, 0) << S(converted.Err);
  const TCliResult recognised =
      RunProgram(kCli, {QStringLiteral("-q"), QStringLiteral("--ocr"), tiff, halves}, FTemp.path());
  ASSERT_EQ(recognised.ExitCode, 0) << S(recognised.Err);

  const TCliResult road = RunProgram(kCli, {pdf}, FTemp.path());
  ASSERT_EQ(road.ExitCode, 0) << S(road.Err);
  const QString output = Work + QStringLiteral("/mixed kinds_OCR.pdf");
  const QStringList images = PageImageStreams(output);
  EXPECT_EQ(images.size(), 10);  // each page is one rendered image
  EXPECT_EQ(images, PageImageStreams(halves));
  const QString text = PdfText(output);
  EXPECT_FALSE(text.isEmpty());
  EXPECT_EQ(text, PdfText(halves));
  // The lines of the two halves in a row: every page, then the recognition.
  const QStringList lines = Lines(road.Err);
  ASSERT_EQ(lines.size(), 1 + 10 + 2) << S(road.Err);
  for (int page = 1; page <= 10; ++page)
    EXPECT_TRUE(lines[page].endsWith(QStringLiteral("  Page %1 of 10").arg(page))) << S(road.Err);
  EXPECT_TRUE(lines[11].endsWith(QStringLiteral("  Recognising text for ") + output));
  EXPECT_TRUE(lines[12].endsWith(QStringLiteral("  Searchable PDF written: ") + output));
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
}

// One engine serves every file of a batch, and files run ahead of their turn: a file that
// fails in the middle touches neither the one before nor the ones after, and each file's lines
// stay together, in the order of the files.
TEST_F(CliRealRoadTest, ABatchGoesOnAfterAFileThatFailsWhileRendering) {
  if (const std::string missing = MissingLanguageData(); !missing.empty()) GTEST_SKIP() << missing;
  WriteAll(Work + QStringLiteral("/broken.pdf"), "%PDF-1.4\nnot really\n");
  ASSERT_TRUE(QFile::copy(kFixtures + QStringLiteral("/text_de.pdf"),
                          Work + QStringLiteral("/text_de.pdf")));
  const QStringList files = {QStringLiteral("text_en"), QStringLiteral("broken"),
                             QStringLiteral("scan3"), QStringLiteral("text_de")};
  QStringList arguments;
  for (const QString& file : files) arguments.append(Work + u'/' + file + QStringLiteral(".pdf"));
  const TCliResult result = RunProgram(kCli, arguments, FTemp.path());
  EXPECT_EQ(result.ExitCode, 1) << S(result.Err);

  const QStringList lines = Lines(result.Err);
  qsizetype at = 0;
  for (const QString& file : files) {
    const QString source = Work + u'/' + file + QStringLiteral(".pdf");
    const auto found = std::find_if(
        lines.begin() + at, lines.end(),
        [&source](const QString& line) { return line.endsWith(QStringLiteral("  ") + source); });
    const qsizetype start = found == lines.end() ? -1 : found - lines.begin();
    ASSERT_GE(start, at) << S(file) << " missing or out of order in: " << S(result.Err);
    at = start + 1;
  }
  EXPECT_TRUE(result.Err.contains(QStringLiteral("No searchable PDF written for ") + Work +
                                  QStringLiteral("/broken.pdf: ")))
      << S(result.Err);
  EXPECT_TRUE(
      PdfText(Work + QStringLiteral("/text_en_OCR.pdf")).contains(QStringLiteral("lazy dog")));
  EXPECT_FALSE(PdfText(Work + QStringLiteral("/scan3_OCR.pdf")).isEmpty());
  EXPECT_FALSE(PdfText(Work + QStringLiteral("/text_de_OCR.pdf")).isEmpty());
  EXPECT_FALSE(QFileInfo::exists(Work + QStringLiteral("/broken_OCR.pdf")));
  EXPECT_EQ(result.Err.count(QStringLiteral("Searchable PDF written: ")), 3) << S(result.Err);
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
}

// Ctrl+C while a batch recognises: the files running ahead stop too, and nothing is left:
// no TIFF in the cache folder, no PDF, no part file.
TEST_F(CliStandInEngineTest, CtrlCDuringABatchLeavesNoTiffAndNoPdf) {
  AddPdfLayerAnd(QStringLiteral("scan3.pdf"));
  QStringList arguments;
  for (const char* name : {"a", "b", "c", "d"}) {
    const QString copy = Work + u'/' + QString::fromUtf8(name) + QStringLiteral(".pdf");
    ASSERT_TRUE(QFile::copy(Work + QStringLiteral("/scan3.pdf"), copy));
    arguments.append(copy);
  }
  ASSERT_TRUE(QFile::remove(Work + QStringLiteral("/scan3.pdf")));
  ASSERT_TRUE(QFile::remove(Tiff));
  Script(QStringLiteral("status %1\nprogress 10\n").arg(kRunning));  // runs until cancelled
  TChild child(App + QStringLiteral("/zelvan-cli"), arguments, FTemp.path());
  ASSERT_TRUE(child.WaitUntil([&] {
    return ReadAll(Calls()).count("Ocr_ProcessPages 13 0 0 0 0 2") >= 2;
  })) << child.ErrSoFar().toStdString();
  ASSERT_EQ(::kill(child.Pid(), SIGINT), 0);
  const TCliResult result = child.Finish();
  EXPECT_EQ(result.ExitCode, 130) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(
      QStringLiteral("No searchable PDF written for %1: cancelled").arg(arguments.first())))
      << S(result.Err);
  EXPECT_FALSE(result.Err.contains(QStringLiteral("/b.pdf"))) << "a file after the interrupt began";
  EXPECT_TRUE(ReadAll(Calls()).contains("Ocr_ProcessPages 13 0 0 0 0 4"))
      << "the engine was not told to stop";
  EXPECT_FALSE(ReadAll(Calls()).contains("Svr_SaveToFile")) << "a PDF was saved";
  EXPECT_TRUE(FilesIn(Cache()).isEmpty()) << S(FilesIn(Cache()).join(u' '));
  EXPECT_EQ(FilesIn(Work), (QStringList{QStringLiteral("a.pdf"), QStringLiteral("b.pdf"),
                                        QStringLiteral("c.pdf"), QStringLiteral("d.pdf")}));
}

}  // namespace
