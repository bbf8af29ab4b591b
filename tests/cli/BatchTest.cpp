// zelvan-cli in batches: the files from lists (a file, standard input, NUL-separated),
// --skip-existing, the JSON report, and a batch through GNU parallel that is killed
// part-way and resumed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>

#include "CliChild.h"
#include "LanguageData.h"
#include "NativePath.h"
#include "PlainPdf.h"

namespace {

using namespace zelvan::test::cli;

// A small PDF of `pages` pages, each with a word on it.
void WriteSmallPdf(const QString& path, int pages = 2) {
  zelvan::fixtures::TPlainPdf pdf;
  const int font = pdf.Add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int page = 1; page <= pages; ++page)
    pdf.AddPage(300, 200, "BT /F1 36 Tf 40 90 Td (Batch " + std::to_string(page) + ") Tj ET",
                "/Resources << /Font << /F1 " + zelvan::fixtures::TPlainPdf::Ref(font) + " >> >>");
  ASSERT_TRUE(pdf.Write(EncodePath(path).toStdString())) << S(path);
}

// The start of the file at `path`, found by its bytes (QFile would not find a name that is
// not UTF-8); empty when there is none.
QByteArray Head(const QString& path) {
  const int fd = ::open(EncodePath(path).constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[16];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return count > 0 ? QByteArray(buffer, static_cast<qsizetype>(count)) : QByteArray();
}

// The report's lines as JSON objects; a line that is not one fails the test.
QList<QJsonObject> ReportLines(const QString& path) {
  QList<QJsonObject> objects;
  const QByteArray content = ReadAll(path);
  EXPECT_TRUE(content.isEmpty() || content.endsWith('\n'));
  for (const QByteArray& line : content.split('\n')) {
    if (line.isEmpty()) continue;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    EXPECT_TRUE(document.isObject()) << line.toStdString() << ": " << S(error.errorString());
    objects.append(document.object());
  }
  return objects;
}

QString Text(const QJsonObject& object, const char* key) {
  return object.value(QString::fromLatin1(key)).toString();
}

// The process's current folder for a scope: relative paths in lists are relative to it.
class TCurrentFolder {
 public:
  explicit TCurrentFolder(const QString& folder) : FBefore(QDir::currentPath()) {
    EXPECT_EQ(::chdir(EncodePath(folder).constData()), 0);
  }
  ~TCurrentFolder() { EXPECT_EQ(::chdir(EncodePath(FBefore).constData()), 0); }
  TCurrentFolder(const TCurrentFolder&) = delete;
  TCurrentFolder& operator=(const TCurrentFolder&) = delete;

 private:
  QString FBefore;
};

// ---- usage ----------------------------------------------------------------------------

struct TBatchUsageCase {
  const char* name;
  QStringList arguments;  // "@" stands for the test's folder
  const char* says;
};

class CliBatchUsageTest : public ::testing::TestWithParam<TBatchUsageCase> {};

// Refused before any work: the PDF named besides is not converted, no report is made.
TEST_P(CliBatchUsageTest, IsRefusedWithStatus2BeforeAnyWork) {
  QTemporaryDir temp;
  ASSERT_TRUE(QDir(temp.path()).mkdir(QStringLiteral("a folder")));
  WriteSmallPdf(temp.path() + QStringLiteral("/a.pdf"));
  QStringList arguments = {temp.path() + QStringLiteral("/a.pdf")};
  for (QString argument : GetParam().arguments)
    arguments.append(argument.replace(u'@', temp.path()));
  const QStringList before = FilesIn(temp.path());
  const TCliResult result = RunProgram(kCli, arguments, temp.path());
  EXPECT_EQ(result.ExitCode, 2) << S(result.Err);
  EXPECT_TRUE(result.Err.startsWith(QStringLiteral("zelvan-cli: "))) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QString::fromUtf8(GetParam().says).replace(u'@', temp.path())))
      << S(result.Err);
  EXPECT_TRUE(result.Err.contains(QStringLiteral("zelvan-cli --help"))) << S(result.Err);
  EXPECT_EQ(FilesIn(temp.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CliBatchUsageTest,
    ::testing::Values(
        TBatchUsageCase{"FilesFromWithoutList",
                        {QStringLiteral("--files-from")},
                        "--files-from needs a file name"},
        TBatchUsageCase{"ReportTwice",
                        {QStringLiteral("--report"), QStringLiteral("@/r1"),
                         QStringLiteral("--report"), QStringLiteral("@/r2")},
                        "--report may be given only once"},
        TBatchUsageCase{"StandardInputTwice",
                        {QStringLiteral("-"), QStringLiteral("--files-from"), QStringLiteral("-")},
                        "standard input ('-') can be read only once"},
        TBatchUsageCase{"NulWithoutList", {QStringLiteral("-0")}, "-0 needs a list"},
        TBatchUsageCase{"ListIsADevice",
                        {QStringLiteral("--files-from"), QStringLiteral("/dev/zero")},
                        "the file list /dev/zero is a device"},
        TBatchUsageCase{"ReportIsADevice",
                        {QStringLiteral("--report"), QStringLiteral("/dev/null")},
                        "the report /dev/null is a device"},
        TBatchUsageCase{"SkipExistingWithTiff",
                        {QStringLiteral("--skip-existing"), QStringLiteral("--tiff"),
                         QStringLiteral("@/o.tif")},
                        "--skip-existing goes only with the whole road, not with --tiff"},
        TBatchUsageCase{"MissingList",
                        {QStringLiteral("--files-from"), QStringLiteral("@/missing.txt")},
                        "cannot read the file list @/missing.txt: No such file"},
        TBatchUsageCase{"ListIsAFolder",
                        {QStringLiteral("--files-from"), QStringLiteral("@/a folder")},
                        "Is a directory"},
        TBatchUsageCase{"ReportInAMissingFolder",
                        {QStringLiteral("--report"), QStringLiteral("@/missing/r.jsonl")},
                        "cannot open the report"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(CliBatchHelpTest, HelpNamesEveryBatchOption) {
  QTemporaryDir temp;
  const TCliResult help = RunProgram(kCli, {QStringLiteral("--help")}, temp.path());
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* option : {"--files-from LIST", "-0, --null", "--skip-existing", "--report FILE",
                             "relative to the "
                             "current folder"})
    EXPECT_TRUE(help.Out.contains(QString::fromUtf8(option))) << option;
}

// ---- lists, skipping and the report, on the real PDF layer and the stand-in engine ----

class CliBatchTest : public CliStandInEngineTest {
 protected:
  void SetUp() override {
    CliStandInEngineTest::SetUp();
    ASSERT_TRUE(QFile::copy(kProductDir + QStringLiteral("/dynapdf.so"),
                            App + QStringLiteral("/dynapdf.so")));
    ASSERT_TRUE(QDir().mkpath(Work + QStringLiteral("/lists")));
    ASSERT_TRUE(QDir().mkpath(Work + QStringLiteral("/sub")));
    Report = FTemp.path() + QStringLiteral("/report.jsonl");
  }

  QString Report;
};

struct TListCase {
  const char* name;
  QStringList arguments;  // "@" stands for the list's path
  bool onStandardInput;   // the list is standard input
  bool nulSeparated;
};

class CliFileListTest : public CliBatchTest, public ::testing::WithParamInterface<TListCase> {};

// Relative paths are taken from the current folder, not from the list's; empty entries
// are skipped; each entry keeps its bytes (blanks, a line end with -0, a byte not UTF-8).
TEST_P(CliFileListTest, ConvertsEveryListedFileAndReportsEach) {
  QStringList names = {QStringLiteral("a.pdf"), QStringLiteral("sub/b c.pdf"),
                       Latin1Name("sub/", ".pdf")};
  if (GetParam().nulSeparated) names.append(QStringLiteral("two\nlines.pdf"));
  QByteArray list;
  for (const QString& name : names) {
    WriteSmallPdf(Work + u'/' + name);
    list += EncodePath(name) + (GetParam().nulSeparated ? '\0' : '\n');
    list += GetParam().nulSeparated ? QByteArray(1, '\0') : QByteArray("\n");  // empty entry
  }
  const QString listPath = Work + QStringLiteral("/lists/files");
  WriteAll(listPath, list);
  QStringList arguments = {QStringLiteral("--report"), Report};
  for (QString argument : GetParam().arguments) arguments.append(argument.replace(u'@', listPath));

  TCliResult result;
  {
    const TCurrentFolder current(Work);
    result = RunApp(arguments, GetParam().onStandardInput ? listPath : QString());
  }
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  const QList<QJsonObject> lines = ReportLines(Report);
  ASSERT_EQ(lines.size(), names.size());
  for (qsizetype i = 0; i < names.size(); ++i) {
    const QString output = QStringLiteral("_OCR.pdf");
    EXPECT_TRUE(Head(Work + u'/' + names[i].chopped(4) + output).startsWith("%PDF")) << S(names[i]);
    EXPECT_EQ(Text(lines[i], "status"), QStringLiteral("written")) << S(names[i]);
    EXPECT_EQ(lines[i].value(QStringLiteral("pages")).toInt(), 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CliFileListTest,
    ::testing::Values(
        TListCase{"FilesFrom", {QStringLiteral("--files-from"), QStringLiteral("@")}, false, false},
        TListCase{"Dash", {QStringLiteral("-")}, true, false},
        TListCase{
            "FilesFromDash", {QStringLiteral("--files-from"), QStringLiteral("-")}, true, false},
        TListCase{"NulSeparated",
                  {QStringLiteral("-0"), QStringLiteral("--files-from"), QStringLiteral("@")},
                  false,
                  true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct TSkipCase {
  const char* name;
  bool quiet;
};

class CliSkipExistingTest : public CliBatchTest, public ::testing::WithParamInterface<TSkipCase> {};

// An existing regular file counts as done and is left as it is; anything else standing
// there is still refused, and only that makes the batch fail.
TEST_P(CliSkipExistingTest, CountsAnExistingFileAsDoneAndLeavesItAlone) {
  for (const char* name : {"done.pdf", "new.pdf", "folder.pdf"})
    WriteSmallPdf(Work + u'/' + QString::fromUtf8(name));
  WriteAll(Work + QStringLiteral("/done_OCR.pdf"), "mine");
  const QString doneSource = Work + QStringLiteral("/done.pdf");
  const QString folderSource = Work + QStringLiteral("/folder.pdf");
  QStringList arguments = {QStringLiteral("--skip-existing"), QStringLiteral("--report"), Report,
                           doneSource, Work + QStringLiteral("/new.pdf")};
  if (GetParam().quiet) arguments.prepend(QStringLiteral("-q"));

  const TCliResult result = RunApp(arguments);
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_EQ(ReadAll(Work + QStringLiteral("/done_OCR.pdf")), QByteArray("mine"));
  EXPECT_TRUE(ReadAll(Work + QStringLiteral("/new_OCR.pdf")).startsWith("%PDF"));
  const QString skipped = doneSource + QStringLiteral(" skipped: ") + Work +
                          QStringLiteral("/done_OCR.pdf already exists");
  EXPECT_EQ(result.Err.contains(skipped), !GetParam().quiet) << S(result.Err);
  const QList<QJsonObject> lines = ReportLines(Report);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(Text(lines[0], "source"), doneSource);
  EXPECT_EQ(Text(lines[0], "status"), QStringLiteral("skipped"));
  EXPECT_EQ(Text(lines[0], "error"), QString());
  EXPECT_EQ(Text(lines[1], "status"), QStringLiteral("written"));

  ASSERT_TRUE(QDir(Work).mkdir(QStringLiteral("folder_OCR.pdf")));
  const TCliResult refused = RunApp({QStringLiteral("-q"), QStringLiteral("--skip-existing"),
                                     QStringLiteral("--report"), Report, folderSource, doneSource});
  EXPECT_EQ(refused.ExitCode, 1) << S(refused.Err);
  EXPECT_TRUE(refused.Err.contains(QStringLiteral("folder_OCR.pdf already exists; ")))
      << S(refused.Err);
  const QList<QJsonObject> more = ReportLines(Report);  // appended to the first run's
  ASSERT_EQ(more.size(), 4);
  EXPECT_EQ(Text(more[2], "source"), folderSource);
  EXPECT_EQ(Text(more[2], "status"), QStringLiteral("failed"));
  EXPECT_TRUE(Text(more[2], "error").contains(QStringLiteral("already exists")))
      << S(Text(more[2], "error"));
  EXPECT_EQ(Text(more[3], "status"), QStringLiteral("skipped"));
}

// A list larger than any batch needs is refused before any work, without being read.
TEST_F(CliBatchTest, AListLargerThan64MBIsAUsageError) {
  const QString list = Work + QStringLiteral("/lists/huge.txt");
  const int fd = ::open(EncodePath(list).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (64 << 20) + 1), 0);  // sparse: nothing written
  ::close(fd);
  WriteSmallPdf(Work + QStringLiteral("/a.pdf"));
  const TCliResult result =
      RunApp({Work + QStringLiteral("/a.pdf"), QStringLiteral("--files-from"), list});
  EXPECT_EQ(result.ExitCode, 2) << S(result.Err);
  EXPECT_TRUE(result.Err.contains(
      QStringLiteral("the file list %1 is larger than 64 MB; split it into several lists")
          .arg(list)))
      << S(result.Err);
  EXPECT_FALSE(QFileInfo::exists(Work + QStringLiteral("/a_OCR.pdf")));
}

// A FIFO as list: the files named as arguments are converted while nothing writes it; its
// entries are taken as they come, and the run ends when its writer closes it.
TEST_F(CliBatchTest, AFifoListIsReadAsItComesWithoutHoldingUpTheStart) {
  const QString fifo = Work + QStringLiteral("/lists/fifo");
  ASSERT_EQ(::mkfifo(EncodePath(fifo).constData(), 0600), 0);
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    WriteSmallPdf(Work + u'/' + QString::fromUtf8(name));
  Script(QStringLiteral("status %1 0\nprogress 100\n").arg(kRunning));
  TChild child(App + QStringLiteral("/zelvan-cli"),
               {QStringLiteral("--report"), Report, Work + QStringLiteral("/a.pdf"),
                QStringLiteral("--files-from"), fifo},
               FTemp.path());
  ASSERT_TRUE(child.WaitUntil([&] {
    return QFileInfo::exists(Work + QStringLiteral("/a_OCR.pdf"));
  })) << child.ErrSoFar().toStdString();
  const int writer = ::open(EncodePath(fifo).constData(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const QByteArray first = EncodePath(Work + QStringLiteral("/b.pdf")) + '\n';
  ASSERT_EQ(::write(writer, first.constData(), static_cast<size_t>(first.size())), first.size());
  ASSERT_TRUE(child.WaitUntil([&] {
    return QFileInfo::exists(Work + QStringLiteral("/b_OCR.pdf"));
  })) << child.ErrSoFar().toStdString();
  const QByteArray last = EncodePath(Work + QStringLiteral("/c.pdf"));  // no line end
  ASSERT_EQ(::write(writer, last.constData(), static_cast<size_t>(last.size())), last.size());
  ::close(writer);
  const TCliResult result = child.Finish();
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  EXPECT_TRUE(QFileInfo::exists(Work + QStringLiteral("/c_OCR.pdf")));
  const QList<QJsonObject> lines = ReportLines(Report);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(Text(lines[2], "source"), Work + QStringLiteral("/c.pdf"));
}

// A FIFO as report: the work is done while no one reads it; at the end the run waits, says
// so, and its lines go to the reader that comes.
TEST_F(CliBatchTest, AFifoReportIsWrittenAsAStreamWithoutHoldingUpTheWork) {
  const QString fifo = FTemp.path() + QStringLiteral("/report.fifo");
  ASSERT_EQ(::mkfifo(EncodePath(fifo).constData(), 0600), 0);
  WriteSmallPdf(Work + QStringLiteral("/a.pdf"));
  Script(QStringLiteral("status %1 0\nprogress 100\n").arg(kRunning));
  TChild child(
      App + QStringLiteral("/zelvan-cli"),
      {QStringLiteral("-q"), QStringLiteral("--report"), fifo, Work + QStringLiteral("/a.pdf")},
      FTemp.path());
  ASSERT_TRUE(child.WaitForErr("waiting for a reader of the report"))
      << child.ErrSoFar().toStdString();
  EXPECT_TRUE(QFileInfo::exists(Work + QStringLiteral("/a_OCR.pdf")));
  const int reader = ::open(EncodePath(fifo).constData(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  QByteArray content;
  char buffer[4096];
  for (ssize_t count; (count = ::read(reader, buffer, sizeof buffer)) > 0;)
    content.append(buffer, static_cast<qsizetype>(count));
  ::close(reader);
  const TCliResult result = child.Finish();
  EXPECT_EQ(result.ExitCode, 0) << S(result.Err);
  const QJsonObject line = QJsonDocument::fromJson(content).object();
  EXPECT_EQ(Text(line, "status"), QStringLiteral("written")) << content.toStdString();
}

// A batch over *.pdf meets the searchable PDFs of an earlier run: each is refused as ours, or
// skipped with --skip-existing; a PDF another program made goes its way.
TEST_F(CliBatchTest, OurOwnSearchablePdfsAreRefusedOrSkipped) {
  QStringList sources;
  for (const char* name : {"ours_producer.pdf", "ours_creator.pdf", "others.pdf"}) {
    sources.append(Work + u'/' + QString::fromUtf8(name));
    ASSERT_TRUE(QFile::copy(kFixtures + u'/' + QString::fromUtf8(name), sources.last()));
  }
  Script(QStringLiteral("status %1 0\nprogress 100\n").arg(kRunning));
  const auto run = [&](const QStringList& options) {
    return RunApp(options + QStringList{QStringLiteral("--report"), Report} + sources);
  };

  const TCliResult refused = run({QStringLiteral("-q")});
  EXPECT_EQ(refused.ExitCode, 1) << S(refused.Err);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(refused.Err.contains(
        sources[i] +
        QStringLiteral(" is already a searchable PDF made by ZELVAN; it is not converted again")))
        << S(refused.Err);
  EXPECT_FALSE(QFileInfo::exists(Work + QStringLiteral("/ours_producer_OCR.pdf")));
  EXPECT_FALSE(QFileInfo::exists(Work + QStringLiteral("/ours_creator_OCR.pdf")));
  EXPECT_TRUE(QFileInfo::exists(Work + QStringLiteral("/others_OCR.pdf")));

  const TCliResult skipped = run({QStringLiteral("--skip-existing")});
  EXPECT_EQ(skipped.ExitCode, 0) << S(skipped.Err);
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(skipped.Err.contains(
        sources[i] + QStringLiteral(" skipped: it is already a searchable PDF made by ZELVAN")))
        << S(skipped.Err);
  const QList<QJsonObject> lines = ReportLines(Report);
  ASSERT_EQ(lines.size(), 6);
  const char* const statuses[] = {"failed", "failed", "written", "skipped", "skipped", "skipped"};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(Text(lines[i], "status"), QString::fromLatin1(statuses[i])) << i;
  EXPECT_TRUE(Text(lines[0], "error").contains(QStringLiteral("already a searchable PDF")));
}

INSTANTIATE_TEST_SUITE_P(Output, CliSkipExistingTest,
                         ::testing::Values(TSkipCase{"Lines", false}, TSkipCase{"Quiet", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// Every field of a line, for a written file with a name that is not UTF-8 and a file that
// failed; "-" puts the lines on standard output.
TEST_F(CliBatchTest, ReportLinesCarryEveryFieldAndTheBytesOfANameThatIsNotUtf8) {
  const QString source = Work + u'/' + Latin1Name("scan-", ".pdf");
  WriteSmallPdf(source, 3);
  const QString missing = Work + QStringLiteral("/missing.pdf");
  const TCliResult result = RunApp(
      {QStringLiteral("-q"), QStringLiteral("--report"), QStringLiteral("-"), missing, source});
  EXPECT_EQ(result.ExitCode, 1) << S(result.Err);
  EXPECT_FALSE(result.Err.contains(u'{')) << S(result.Err);
  QFile out(FTemp.path() + QStringLiteral("/out.jsonl"));
  WriteAll(out.fileName(), EncodePath(result.Out));
  const QList<QJsonObject> lines = ReportLines(out.fileName());
  ASSERT_EQ(lines.size(), 2) << S(result.Out);

  const QJsonObject& failed = lines[0];  // refused before the work began
  EXPECT_EQ(failed.keys(), (QStringList{"destination", "error", "pages", "seconds", "source",
                                        "status", "warnings"}));
  EXPECT_EQ(failed.value(QStringLiteral("warnings")).toArray(), QJsonArray());
  EXPECT_EQ(Text(failed, "source"), missing);
  EXPECT_EQ(Text(failed, "destination"), Work + QStringLiteral("/missing_OCR.pdf"));
  EXPECT_EQ(Text(failed, "status"), QStringLiteral("failed"));
  EXPECT_TRUE(Text(failed, "error").contains(QStringLiteral("No such file")))
      << S(Text(failed, "error"));
  EXPECT_EQ(failed.value(QStringLiteral("pages")).toInt(-1), 0);

  const QJsonObject& written = lines[1];
  const QByteArray sourceBytes = EncodePath(source);
  const QByteArray destinationBytes = EncodePath(Work + u'/' + Latin1Name("scan-", "_OCR.pdf"));
  EXPECT_EQ(Text(written, "source"),
            QString::fromUtf8(EncodePath(Work) + "/scan-\xEF\xBF\xBD.pdf"));
  EXPECT_EQ(QByteArray::fromBase64(Text(written, "source_bytes").toLatin1()), sourceBytes);
  EXPECT_EQ(QByteArray::fromBase64(Text(written, "destination_bytes").toLatin1()),
            destinationBytes);
  EXPECT_TRUE(Head(DecodePath(destinationBytes)).startsWith("%PDF"));
  EXPECT_EQ(Text(written, "status"), QStringLiteral("written"));
  EXPECT_EQ(Text(written, "error"), QString());
  EXPECT_EQ(written.value(QStringLiteral("pages")).toInt(), 3);
  EXPECT_EQ(written.value(QStringLiteral("warnings")).toArray(), QJsonArray());
  EXPECT_TRUE(written.value(QStringLiteral("seconds")).isDouble());
  EXPECT_GT(written.value(QStringLiteral("seconds")).toDouble(), 0.0);
}

// ---- many files through GNU parallel ----------------------------------------------------

struct TOutputState {
  ino_t Inode = 0;
  timespec Modified{};
  QByteArray Content;
  bool operator==(const TOutputState& other) const {
    return Inode == other.Inode && Modified.tv_sec == other.Modified.tv_sec &&
           Modified.tv_nsec == other.Modified.tv_nsec && Content == other.Content;
  }
};

// The outputs in `folder` by name, each as it stands.
QMap<QString, TOutputState> Outputs(const QString& folder) {
  QMap<QString, TOutputState> outputs;
  for (const QString& name : FilesIn(folder)) {
    if (!name.endsWith(QStringLiteral("_OCR.pdf"))) continue;
    struct stat info {};
    if (::stat(EncodePath(folder + u'/' + name).constData(), &info) != 0) continue;
    outputs.insert(name, {info.st_ino, info.st_mtim, ReadAll(folder + u'/' + name)});
  }
  return outputs;
}

// The target of the link /proc/<pid>/<name>; empty when it cannot be read.
QByteArray ProcLink(const QByteArray& pid, const char* name) {
  char target[4096];
  const ssize_t length =
      ::readlink(("/proc/" + pid + '/' + name).constData(), target, sizeof target - 1);
  return length > 0 ? QByteArray(target, static_cast<qsizetype>(length)) : QByteArray();
}

// The processes of the program `program` that pass `wanted`.
template <class TWanted>
bool AnyProcessOf(const QString& program, TWanted wanted) {
  const QByteArray exe = EncodePath(QFileInfo(program).canonicalFilePath());
  for (const QByteArray& entry : NativeNamesIn(QStringLiteral("/proc"))) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (number && ProcLink(entry, "exe") == exe && wanted(pid, entry)) return true;
  }
  return false;
}

// True when a process of the program `program` is in the middle of a file: it holds its
// intermediate TIFF open in `cache`.
bool RoadInFlight(const QString& program, const QString& cache) {
  return AnyProcessOf(program,
                      [&](pid_t pid, const QByteArray&) { return HoldsFileIn(pid, cache); });
}

// The processes but this one that belong to a batch started in the folder `folder`: those
// that run in it (GNU parallel's jobs and the shells that start them; other tests' processes
// run elsewhere) and those whose command line names it (a job's zelvan-cli names its report
// and source there). Looking for the program's processes alone would miss a job whose shell
// has not yet started it. Each as "pid: command line".
QStringList BatchProcesses(const QString& folder) {
  const QByteArray wanted = EncodePath(QFileInfo(folder).canonicalFilePath());
  QStringList found;
  for (const QByteArray& entry : NativeNamesIn(QStringLiteral("/proc"))) {
    bool number = false;
    const pid_t pid = entry.toInt(&number);
    if (!number || pid == ::getpid()) continue;
    QByteArray commandLine = ReadAll(QStringLiteral("/proc/%1/cmdline").arg(pid));
    commandLine.replace('\0', ' ');
    if (ProcLink(entry, "cwd") == wanted || commandLine.contains(wanted))
      found.append(QString::number(pid) + QStringLiteral(": ") +
                   QString::fromLocal8Bit(commandLine));
  }
  return found;
}

// A batch run as the README shows it, on this machine through parallel's remote-host path
// (-S :), with a job log; stopped (SIGTERM) in the middle of a file after the first files
// are written, then run again with the same command, which resumes it. With the real engine when
// its language data is there, else with the stand-in engine made to take a while for each file.
TEST_F(CliBatchTest, AParallelBatchKilledPartWayResumesAndWritesEveryFileOnce) {
  const QString parallel = QStandardPaths::findExecutable(QStringLiteral("parallel"));
  ASSERT_FALSE(parallel.isEmpty()) << "GNU parallel is missing (Debian package parallel)";
  // GNU parallel is a Perl script, started here by perl itself: the package parallel diverts
  // moreutils' /usr/bin/parallel, so `dpkg -S` names that diversion before the file's owner,
  // and tools that map the programs a test runs to their packages take the diversion for one.
  const QString perl = QStandardPaths::findExecutable(QStringLiteral("perl"));
  ASSERT_FALSE(perl.isEmpty()) << "perl is missing (Debian package perl-base)";
  const bool realEngine = zelvan::test::MissingLanguageData().empty();
  const QString cli = realEngine ? kCli : App + QStringLiteral("/zelvan-cli");
  if (!realEngine) {
    // 40 polls of "still running", each 25 ms apart: every file takes a second or more.
    QString running;
    for (int i = 0; i < 40; ++i) running += u' ' + kRunning;
    Script(QStringLiteral("status%1 0\nprogress 50\n").arg(running));
  }
  constexpr int kFiles = 8;
  QStringList sources;
  for (int i = 1; i <= kFiles; ++i) {
    sources.append(Work + QStringLiteral("/scan %1.pdf").arg(i));  // blanks: parallel quotes
    WriteSmallPdf(sources.last(), 1);
  }
  const QString jobLog = FTemp.path() + QStringLiteral("/jobs.log");
  // The command line's words go through a shell unquoted: no blanks in them.
  ASSERT_FALSE(cli.contains(u' ') || Report.contains(u' ') || jobLog.contains(u' '));
  const QStringList command = QStringList{parallel,
                                          QStringLiteral("-S"),
                                          QStringLiteral(":"),
                                          QStringLiteral("--joblog"),
                                          jobLog,
                                          QStringLiteral("--resume-failed"),
                                          QStringLiteral("-j"),
                                          QStringLiteral("2"),
                                          cli,
                                          QStringLiteral("--quiet"),
                                          QStringLiteral("--skip-existing"),
                                          QStringLiteral("--report"),
                                          Report,
                                          QStringLiteral("{}"),
                                          QStringLiteral(":::")} +
                              sources;
  const QString cache = FTemp.path() + QStringLiteral("/ZELVANCache");
  const auto noLeftovers = [&] {
    QStringList expected;
    for (int i = 1; i <= kFiles; ++i) expected.append(QStringLiteral("scan %1.pdf").arg(i));
    for (const QString& name : Outputs(Work).keys()) expected.append(name);
    expected.append(QStringLiteral("lists"));
    expected.append(QStringLiteral("scan.tif"));
    expected.append(QStringLiteral("sub"));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(Work), expected);
    EXPECT_TRUE(FilesIn(cache).isEmpty()) << S(FilesIn(cache).join(u' '));
  };

  TChild first(perl, command, FTemp.path());
  // Stopped in the middle of a file, once two are written.
  ASSERT_TRUE(first.WaitUntil([&] {
    return Outputs(Work).size() >= 2 && RoadInFlight(cli, cache);
  })) << first.ErrSoFar().toStdString();
  ASSERT_EQ(::kill(first.Pid(), SIGTERM), 0);
  const TCliResult stopped = first.Finish();
  EXPECT_NE(stopped.ExitCode, 0) << "parallel ended as if it had run every job";
  // parallel passes the signal on to its jobs and ends without waiting for them; a job in its
  // save finishes it. A job that had just started as parallel was stopped has been seen to run
  // on to its end unseen by a look at the processes' folders alone, its output appearing while
  // the resumed batch converted the same file: so the batch counts as stopped once none of its
  // processes, by folder or by command line, has been seen for a second.
  QElapsedTimer clock;
  clock.start();
  QElapsedTimer quiet;
  quiet.start();
  while (quiet.elapsed() < 1000 && clock.elapsed() < 120'000) {
    if (!BatchProcesses(FTemp.path()).isEmpty()) quiet.restart();
    QThread::msleep(50);
  }
  ASSERT_TRUE(BatchProcesses(FTemp.path()).isEmpty())
      << "a job of the stopped batch did not end: "
      << S(BatchProcesses(FTemp.path()).join(QStringLiteral("; ")));
  const QMap<QString, TOutputState> before = Outputs(Work);
  ASSERT_LT(before.size(), kFiles) << "the batch was not stopped part-way";
  noLeftovers();

  const TCliResult resumed = RunProgram(perl, command, FTemp.path());
  EXPECT_EQ(resumed.ExitCode, 0) << S(resumed.Err) << "job log:\n"
                                 << S(QString::fromUtf8(ReadAll(jobLog)));
  const QMap<QString, TOutputState> after = Outputs(Work);
  EXPECT_EQ(after.size(), kFiles);
  for (auto it = before.cbegin(); it != before.cend(); ++it)
    EXPECT_TRUE(after.value(it.key()) == it.value()) << S(it.key()) << " was written again";
  noLeftovers();

  // Each source was written exactly once; any other line for it says it was skipped or
  // cancelled. Lines of the two jobs that ran at a time never ran into each other.
  QMap<QString, int> writtenLines;
  for (const QJsonObject& line : ReportLines(Report)) {
    const QString status = Text(line, "status");
    if (status == QStringLiteral("written"))
      ++writtenLines[Text(line, "source")];
    else
      EXPECT_TRUE(status == QStringLiteral("skipped") ||
                  Text(line, "error").endsWith(QStringLiteral(": cancelled")))
          << S(Text(line, "source")) << " " << S(status) << " " << S(Text(line, "error"));
  }
  for (const QString& source : sources) EXPECT_EQ(writtenLines.value(source), 1) << S(source);
}

}  // namespace
