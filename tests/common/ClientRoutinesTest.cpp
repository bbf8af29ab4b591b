/*
 * Tests the ClientRoutines helpers with GoogleTest: fresh GUID names, trailing separator removal,
 * suffix insertion, the temp, cache and application folders, and StartProcess. TempFolderScope
 * redirects $TMPDIR for one block and restores it on destruction, and ModeOf reads permission
 * bits, so the folder tests never touch the real temporary folder. The StartProcess fixture puts
 * the record file's paths into the environment in SetUp, so a started child inherits them.
 * Recorded then polls for that file and splits it into lines for the checks.
 */
#include "ClientRoutines.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Points $TMPDIR at a folder of the test's own for the fixture's lifetime.
class TempFolderScope {
 public:
  // Keeps both the old value and whether it was set at all, because an unset $TMPDIR and an empty
  // one are restored differently.
  explicit TempFolderScope(const QString& folder) : FOld(qgetenv("TMPDIR")), FHadOld(qEnvironmentVariableIsSet("TMPDIR")) {
    qputenv("TMPDIR", QFile::encodeName(folder));
  }
  // Returns the environment to its exact earlier state: the variable is unset again if it was
  // unset before.
  ~TempFolderScope() {
    if (FHadOld)
      qputenv("TMPDIR", FOld);
    else
      qunsetenv("TMPDIR");
  }

 private:
  QByteArray FOld;
  bool FHadOld;
};

// lstat does not follow a link, so a link reports its own mode. The mask 07777 keeps the setuid,
// setgid and sticky bits as well as rwx. On failure the EXPECT records it, and the zeroed struct
// yields 0.
mode_t ModeOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
  return info.st_mode & 07777;
}

}  // namespace

// A thousand calls, each 36 characters in uppercase 8-4-4-4-12 hex form. A set size of 1000 shows
// that no name repeated.
TEST(NewGuidName, IsFreshUpperCaseUuidWithoutBraces) {
  const QRegularExpression form(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
  QSet<QString> seen;
  for (int i = 0; i < 1000; ++i) {
    const QString name = NewGuidName();
    ASSERT_EQ(name.size(), 36);
    ASSERT_TRUE(form.match(name).hasMatch()) << name.toStdString();
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 1000);
}

struct StripCase {
  const char* input;
  const char* expected;
};
class StripTrailingBackslashTest : public testing::TestWithParam<StripCase> {};
TEST_P(StripTrailingBackslashTest, RemovesAtMostOneSeparator) {
  EXPECT_EQ(StripTrailingBackslash(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}
// "/tmp//" becomes "/tmp/", so only one separator goes. "/" becomes "", and "a:/" becomes "a:".
// "Scans\\" stays unchanged: only '/' counts as a separator here.
INSTANTIATE_TEST_SUITE_P(Table, StripTrailingBackslashTest,
                         testing::Values(StripCase{"", ""}, StripCase{"/tmp/", "/tmp"},
                                         StripCase{"/tmp//", "/tmp/"}, StripCase{"/tmp", "/tmp"},
                                         StripCase{"/", ""}, StripCase{"a:", "a:"},
                                         StripCase{"a:/", "a:"}, StripCase{"Scans\\", "Scans\\"}));

struct SuffixCase {
  const char* fileName;
  const char* suffix;
  const char* expected;
};
class AddFileNameSuffixTest : public testing::TestWithParam<SuffixCase> {};
TEST_P(AddFileNameSuffixTest, InsertsBeforeExtension) {
  const auto& c = GetParam();
  EXPECT_EQ(AddFileNameSuffix(QString::fromUtf8(c.fileName), QString::fromUtf8(c.suffix)),
            QString::fromUtf8(c.expected));
}
// The suffix goes before the last dot of the file name only: "a.b.pdf" gives "a.b_OCR.pdf", while
// the dot in "/scans.2024" is ignored. A trailing dot stays last ("Letter_OCR."), a leading dot is
// taken as the extension ("_OCR.pdf"), and an empty suffix changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, AddFileNameSuffixTest,
    testing::Values(SuffixCase{"/scans/Letter.pdf", "_OCR", "/scans/Letter_OCR.pdf"},
                    SuffixCase{"/scans/Letter.PDF", "_OCR", "/scans/Letter_OCR.PDF"},
                    SuffixCase{"/scans/Letter", "_OCR", "/scans/Letter_OCR"},
                    SuffixCase{"/scans.2024/Letter", "_OCR", "/scans.2024/Letter_OCR"},
                    SuffixCase{"/scans/a.b.pdf", "_OCR", "/scans/a.b_OCR.pdf"},
                    SuffixCase{"/scans/Letter.", "_OCR", "/scans/Letter_OCR."},
                    SuffixCase{"/scans/.pdf", "_OCR", "/scans/_OCR.pdf"},
                    SuffixCase{"Letter.pdf", "_OCR", "Letter_OCR.pdf"},
                    SuffixCase{"/data/notes.txt", "_OCR", "/data/notes_OCR.txt"},
                    // A colon is an ordinary character in a Linux name.
                    SuffixCase{"/scans/a:b.pdf", "_OCR", "/scans/a:b_OCR.pdf"},
                    SuffixCase{"/my scans/Brief 1.pdf", "_OCR", "/my scans/Brief 1_OCR.pdf"},
                    SuffixCase{"/scans/Letter.pdf", "", "/scans/Letter.pdf"}));

// Given "<dir>/", the result drops the slash. Given an empty $TMPDIR, it falls back to "/tmp".
TEST(GetTempFolder, FollowsTmpdirWithoutTrailingSeparator) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  {
    TempFolderScope scope(dir.path() + QStringLiteral("/"));
    EXPECT_EQ(GetTempFolder(), dir.path());
  }
  {
    // An empty string sets $TMPDIR to empty rather than unsetting it, which covers the empty-value
    // path.
    TempFolderScope scope(QString{});  // empty $TMPDIR: the system default
    EXPECT_EQ(GetTempFolder(), QStringLiteral("/tmp"));
  }
}

// The cache folder is $TMPDIR plus "/ZELVANCache". Missing parent folders ("nested/tmp") are
// created, and the folder itself gets exactly mode 0700.
TEST(GetCacheFolder, CreatesOwnerOnlyFolderAndReusesIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A temporary folder that does not exist yet is created along the way.
  const QString temp = dir.path() + QStringLiteral("/nested/tmp");
  TempFolderScope scope(temp);
  const QString expected = temp + QStringLiteral("/ZELVANCache");

  EXPECT_EQ(GetCacheFolder(), expected);
  EXPECT_TRUE(QFileInfo(expected).isDir());
  EXPECT_EQ(ModeOf(expected), static_cast<mode_t>(0700));

  QFile marker(expected + QStringLiteral("/keep.tif"));
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  // The marker file still being there shows that a second call reuses the existing folder rather
  // than recreating or emptying it.
  EXPECT_EQ(GetCacheFolder(), expected);  // existing folder: kept as it is
  EXPECT_TRUE(marker.exists());
}

TEST(GetCacheFolder, RefusesWhatIsNotOurOwnFolder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TempFolderScope scope(dir.path());
  const QString path = dir.path() + QStringLiteral("/ZELVANCache");

  // A link planted where the cache folder belongs is not followed, even to a folder.
  QTemporaryDir elsewhere;
  // A symlink to a real directory is still refused: GetCacheFolder returns an empty string instead
  // of the link's target.
  ASSERT_TRUE(QFile::link(elsewhere.path(), path));
  EXPECT_EQ(GetCacheFolder(), QString());
  QFile::remove(path);

  // A plain file standing there.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_EQ(GetCacheFolder(), QString());
  QFile::remove(path);

  // With the name free again, the same call creates the folder and returns its path.
  EXPECT_EQ(GetCacheFolder(), path);
}

TEST(GetCacheFolder, EmptyWhenTempFolderIsReadOnly) {
  // A folder mode that root ignores; /proc refuses new folders to everyone.
  {
    // /proc/self accepts no new folders, even for root, so this check runs for every user.
    TempFolderScope scope(QStringLiteral("/proc/self"));
    EXPECT_EQ(GetCacheFolder(), QString());
  }
  // Root ignores mode bits, so the 0500 case only means something for other users.
  if (::geteuid() == 0) return;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Mode 0500 gives the owner read and search but no write, so the folder cannot be created inside
  // it.
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
  TempFolderScope scope(dir.path());
  EXPECT_EQ(GetCacheFolder(), QString());
  ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
}

TEST(GetCacheFolder, RefusesAnotherUsersFolder) {
  // Only root may chown a folder to another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TempFolderScope scope(dir.path());
  const QString path = dir.path() + QStringLiteral("/ZELVANCache");
  ASSERT_TRUE(QDir().mkdir(path));
  // Gives the folder an owner other than the test's own user, which GetCacheFolder must refuse.
  ASSERT_EQ(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
  EXPECT_EQ(GetCacheFolder(), QString());
}

TEST(GetAppFolder, IsTheFolderOfThisExecutable) {
  const QString folder = GetAppFolder();
  EXPECT_FALSE(folder.endsWith(u'/'));
  // This holds only when the program at ZELVAN_RECORD_ARGS lies in the same folder as the running
  // test executable. Both sides are made canonical so that links do not matter.
  EXPECT_EQ(QFileInfo(folder).canonicalFilePath(), QFileInfo(QStringLiteral(ZELVAN_RECORD_ARGS)).canonicalPath());
}

// ---- StartProcess, with a real child that records how it was started --------------------

class StartProcessTest : public testing::Test {
 protected:
  // The child inherits these variables, which is how it learns where to write its record.
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    FRecord = FDir.filePath(QStringLiteral("record.txt"));
    qputenv("ZELVAN_RECORD_FILE", QFile::encodeName(FRecord));
    qputenv("ZELVAN_RECORD_TEMP", QFile::encodeName(FRecord + QStringLiteral(".part")));
  }
  void TearDown() override {
    qunsetenv("ZELVAN_RECORD_FILE");
    qunsetenv("ZELVAN_RECORD_TEMP");
  }

  // The recorded arguments once the child has written them.
  QStringList Recorded() {
    // Polls up to 500 times at 10 ms, about 5 s, for the child to write its file.
    for (int i = 0; i < 500 && !QFileInfo::exists(FRecord); ++i) QThread::msleep(10);
    QFile file(FRecord);
    // A placeholder line makes the later size assertions fail with a readable message.
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<child never ran>")};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // "a\nb\n" splits into "a", "b" and "", so the empty last entry is dropped. An empty file
    // likewise yields an empty list.
    lines.removeLast();  // after the final line break
    return lines;
  }

  // A copy of the recorder under a path with blanks, as an installation folder may have.
  QString ProgramWithBlanks() {
    const QString folder = FDir.filePath(QStringLiteral("My Programs/zelvan 3"));
    EXPECT_TRUE(QDir().mkpath(folder));
    const QString copy = folder + QStringLiteral("/fendra");
    EXPECT_TRUE(QFile::copy(QStringLiteral(ZELVAN_RECORD_ARGS), copy));
    return copy;
  }

  QTemporaryDir FDir;
  QString FRecord;
};

// Quoted values come back without their quotes and keep their inner blanks. That gives four
// argument lines, plus a fifth, ppid line written by the child.
TEST_F(StartProcessTest, RunsProgramWithBlanksAndSplitsRequestIntoArguments) {
  const QString request = QStringLiteral(
      "Source=\"/tmp/ZELVANCache/A B.tif\" Dest=\"/home/u/My Scans/x=1_OCR.pdf\" PID=\"Kestrum Zelvan Peer 2026\" I=42");
  ASSERT_TRUE(StartProcess(ProgramWithBlanks(), request, SW_SHOWNORMAL));
  const QStringList recorded = Recorded();
  ASSERT_EQ(recorded.size(), 5) << recorded.join(u'|').toStdString();
  EXPECT_EQ(recorded[0], QStringLiteral("Source=/tmp/ZELVANCache/A B.tif"));
  EXPECT_EQ(recorded[1], QStringLiteral("Dest=/home/u/My Scans/x=1_OCR.pdf"));
  EXPECT_EQ(recorded[2], QStringLiteral("PID=Kestrum Zelvan Peer 2026"));
  EXPECT_EQ(recorded[3], QStringLiteral("I=42"));
  // A parent pid other than ours shows the program was not started as our direct child.
  EXPECT_NE(recorded[4], QStringLiteral("ppid=%1").arg(::getpid()));  // detached, not our child
  // Detached through an intermediate that has been reaped: no child (and no zombie) of ours.
  errno = 0;
  // With WNOHANG, a live child gives 0 and a zombie gives its pid. Only having no children at all
  // gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(StartProcessTest, LongCommandLineIsPassedWhole) {
  // The path is 5 + 3000 + 4 = 3009 characters and must arrive as a single unbroken argument.
  const QString longPath = QStringLiteral("/tmp/") + QString(3000, u'x') + QStringLiteral(".tif");
  ASSERT_TRUE(StartProcess(QStringLiteral(ZELVAN_RECORD_ARGS), QStringLiteral("Source=\"%1\"").arg(longPath), SW_SHOWNORMAL));
  const QStringList recorded = Recorded();
  ASSERT_GE(recorded.size(), 1);
  EXPECT_EQ(recorded[0], QStringLiteral("Source=") + longPath);
}

TEST_F(StartProcessTest, FailsForMissingOrNonExecutableProgram) {
  // A missing path, an empty path, and a file with no execute bit all make StartProcess return
  // false.
  EXPECT_FALSE(StartProcess(FDir.filePath(QStringLiteral("missing")), QStringLiteral("a"), SW_SHOWNORMAL));
  EXPECT_FALSE(StartProcess(QString(), QStringLiteral("a"), SW_SHOWNORMAL));
  const QString plain = FDir.filePath(QStringLiteral("plain"));
  QFile file(plain);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not a program\n");
  file.close();
  EXPECT_FALSE(StartProcess(plain, QStringLiteral("a"), SW_SHOWNORMAL));
  // A prefix of a path with blanks is never tried in its place.
  const QString withBlanks = ProgramWithBlanks();
  // StartProcess must not fall back to running withBlanks with "extra" as an argument.
  EXPECT_FALSE(StartProcess(withBlanks + QStringLiteral(" extra"), QString(), SW_SHOWNORMAL));
  errno = 0;
  // No child or zombie may be left behind by the failed starts.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}
