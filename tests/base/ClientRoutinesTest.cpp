/*
 * Tests the shared client routines on the real system: fresh upper-case UUID names, path trimming
 * and suffixing, the temporary, cache and application folders, and detached process starts.
 * EnvScope and CachePlaceScope swap environment variables for one scope, so each case sees only
 * its own XDG_CACHE_HOME, HOME and TMPDIR and leaves the environment as it found it. The
 * cache-folder cases check where the folder is placed, that it is made owner-only, and that a
 * link, a plain file or another user's folder is refused with a reason. StartProcess is checked
 * through a recorder child that writes its arguments and parent id to a file named by the
 * environment.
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

// Sets (or, for a null text, unsets) an environment variable for the scope's lifetime.
class EnvScope {
 public:
  // Records whether the variable was set and its old bytes before changing it, so the destructor
  // can tell a variable that was unset from one that was set to an empty value.
  EnvScope(const char* name, const QString& value)
      : FName(name), FOld(qgetenv(name)), FHadOld(qEnvironmentVariableIsSet(name)) {
    if (value.isNull())
      qunsetenv(name);
    else
      qputenv(name, QFile::encodeName(value));
  }
  // Restores the earlier state: the old bytes when the variable had been set, even to an empty
  // value, and otherwise removes it again.
  ~EnvScope() {
    if (FHadOld)
      qputenv(FName, FOld);
    else
      qunsetenv(FName);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  // Points at the caller's text; every caller in this file passes a string literal, which outlives
  // the scope.
  const char* FName;
  QByteArray FOld;
  bool FHadOld;
};

// The three variables the cache folder's place depends on, all set at once.
struct CachePlaceScope {
  // Members are built in declaration order and destroyed in reverse, so the three variables are
  // restored in the opposite order to the one they were set in; a null text unsets its variable.
  CachePlaceScope(const QString& cacheHome, const QString& home, const QString& temp)
      : CacheHome("XDG_CACHE_HOME", cacheHome), Home("HOME", home), Temp("TMPDIR", temp) {}
  EnvScope CacheHome;
  EnvScope Home;
  EnvScope Temp;
};

// Uses lstat, so a link reports its own mode rather than its target's. The mask keeps only the
// permission, set-id and sticky bits: a folder made with 0700 gives 0700, not 040700. A failed
// lstat is recorded as a test failure, and the zeroed info then gives 0.
mode_t ModeOf(const QString& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
  return info.st_mode & 07777;
}

}  // namespace

// Makes 1000 names and checks that each has 36 characters in 8-4-4-4-12 groups of upper-case hex
// digits with no braces; the set still holding 1000 entries shows that no name repeated.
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
// Only one trailing slash is removed ("/tmp//" keeps one), "/" becomes empty, and a trailing
// backslash is kept because it is an ordinary character in a name here.
TEST_P(StripTrailingBackslashTest, RemovesAtMostOneSeparator) {
  EXPECT_EQ(StripTrailingBackslash(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}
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
// The rows cover an upper-case extension, no extension, a dot only in a folder name, several dots
// (only the last counts), a trailing dot, a name that is only an extension, no folder, and an
// empty suffix that leaves the name as it was.
TEST_P(AddFileNameSuffixTest, InsertsBeforeExtension) {
  const auto& c = GetParam();
  EXPECT_EQ(AddFileNameSuffix(QString::fromUtf8(c.fileName), QString::fromUtf8(c.suffix)),
            QString::fromUtf8(c.expected));
}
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

struct TSearchableNameCase {
  const char* source;
  const char* expected;
};
class SearchablePdfNameTest : public testing::TestWithParam<TSearchableNameCase> {};
// Documents and names without an image extension get the suffix before their extension. Image
// names keep their whole name and gain "_OCR.pdf", so photo.png and photo.pdf in one folder never
// give the same output. Even ".png", a name that is only an extension, counts as an image.
TEST_P(SearchablePdfNameTest, IsAPdfNamedAfterTheWholeSource) {
  EXPECT_EQ(SearchablePdfName(QString::fromUtf8(GetParam().source)),
            QString::fromUtf8(GetParam().expected));
}
INSTANTIATE_TEST_SUITE_P(Table, SearchablePdfNameTest,
                         testing::Values(
                             // Documents: the suffix goes before the extension, whatever it is.
                             TSearchableNameCase{"/scans/linn.pdf", "/scans/linn_OCR.pdf"},
                             TSearchableNameCase{"/scans/Letter.PDF", "/scans/Letter_OCR.PDF"},
                             TSearchableNameCase{"/scans/Letter", "/scans/Letter_OCR"},
                             TSearchableNameCase{"/data/notes.txt", "/data/notes_OCR.txt"},
                             // Images: a PDF, apart from the one a PDF of the same name gives.
                             TSearchableNameCase{"/scans/linn.png", "/scans/linn.png_OCR.pdf"},
                             TSearchableNameCase{"/scans/photo.JPG", "/scans/photo.JPG_OCR.pdf"},
                             TSearchableNameCase{"/scans/photo.jpeg", "/scans/photo.jpeg_OCR.pdf"},
                             TSearchableNameCase{"/scans/fax.tif", "/scans/fax.tif_OCR.pdf"},
                             TSearchableNameCase{"/scans/fax.Tiff", "/scans/fax.Tiff_OCR.pdf"},
                             TSearchableNameCase{"page.bmp", "page.bmp_OCR.pdf"},
                             TSearchableNameCase{"/scans/a.b.gif", "/scans/a.b.gif_OCR.pdf"},
                             // Only the name part's extension counts.
                             TSearchableNameCase{"/photos.png/Letter", "/photos.png/Letter_OCR"},
                             TSearchableNameCase{"/scans/png", "/scans/png_OCR"},
                             TSearchableNameCase{"/scans/.png", "/scans/.png_OCR.pdf"}));

// A trailing slash on TMPDIR is dropped from the answer; when the null text unsets TMPDIR, the
// answer is /tmp.
TEST(GetTempFolder, FollowsTmpdirWithoutTrailingSeparator) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  {
    EnvScope scope("TMPDIR", dir.path() + QStringLiteral("/"));
    EXPECT_EQ(GetTempFolder(), dir.path());
  }
  {
    EnvScope scope("TMPDIR", QString{});  // empty $TMPDIR: the system default
    EXPECT_EQ(GetTempFolder(), QStringLiteral("/tmp"));
  }
}

// Where the cache folder goes for each environment; "<dir>" is a fresh folder, "<uid>"
// this user's id. A null text leaves the variable unset.
struct CachePlaceCase {
  const char* name;
  const char* cacheHome;
  const char* home;
  const char* expected;
};

class CacheFolderPlaceTest : public testing::TestWithParam<CachePlaceCase> {};

// Each row sets XDG_CACHE_HOME and HOME and points TMPDIR at <dir>/tmp. The test then checks the
// chosen place, that a successful GetCacheFolder clears the problem text, and that the folder
// exists with mode 0700.
TEST_P(CacheFolderPlaceTest, IsPerUserAndCreatedOwnerOnly) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/home")));
  // A null text stays null, so its EnvScope unsets the variable. Otherwise the placeholders are
  // filled in: with <dir> = /tmp/q and uid 1000, "<dir>/tmp/ZELVANCache-<uid>" becomes
  // "/tmp/q/tmp/ZELVANCache-1000".
  const auto fill = [&dir](const char* text) {
    if (text == nullptr) return QString();
    return QString::fromUtf8(text)
        .replace(QStringLiteral("<dir>"), dir.path())
        .replace(QStringLiteral("<uid>"), QString::number(::geteuid()));
  };
  const CachePlaceScope scope(fill(GetParam().cacheHome), fill(GetParam().home),
                              dir.path() + QStringLiteral("/tmp"));
  const QString expected = fill(GetParam().expected);

  EXPECT_EQ(CacheFolderPath(), expected);
  // Starts out non-empty, so the test can see that a success empties the problem text rather than
  // leaving it untouched.
  QString problem = QStringLiteral("not set");
  EXPECT_EQ(GetCacheFolder(&problem), expected);
  EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
  EXPECT_TRUE(QFileInfo(expected).isDir());
  EXPECT_EQ(ModeOf(expected), static_cast<mode_t>(0700));
  // The folders made above it are private as well; those found are left as they are.
  const QString parent = QFileInfo(expected).path();
  // <dir>/home was made by the test before the call and keeps its mode. Any other parent, such as
  // <dir>/xdg or <dir>/tmp, was made by the call and must be 0700 as well.
  if (parent != dir.path() + QStringLiteral("/home")) {
    EXPECT_EQ(ModeOf(parent), static_cast<mode_t>(0700)) << parent.toStdString();
  }

  // A second call finds it and keeps what is in it.
  QFile marker(expected + QStringLiteral("/keep.tif"));
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  marker.close();
  EXPECT_EQ(GetCacheFolder(), expected);
  EXPECT_TRUE(marker.exists());
}

// The rows show the order of choice. An absolute XDG_CACHE_HOME is used, with a trailing slash
// dropped. An empty or relative one gives way to HOME/.cache. A HOME that is unset, relative,
// missing or the root folder falls back to a per-user folder under TMPDIR, named with the
// effective uid.
INSTANTIATE_TEST_SUITE_P(
    Table, CacheFolderPlaceTest,
    testing::Values(
        CachePlaceCase{"CacheHomeSet", "<dir>/xdg/cache", "<dir>/home", "<dir>/xdg/cache/ZELVANCache"},
        CachePlaceCase{"CacheHomeWithSlash", "<dir>/xdg/", nullptr, "<dir>/xdg/ZELVANCache"},
        CachePlaceCase{"CacheHomeRelative", "xdg/cache", "<dir>/home", "<dir>/home/.cache/ZELVANCache"},
        CachePlaceCase{"CacheHomeUnset", nullptr, "<dir>/home", "<dir>/home/.cache/ZELVANCache"},
        CachePlaceCase{"HomeUnset", nullptr, nullptr, "<dir>/tmp/ZELVANCache-<uid>"},
        CachePlaceCase{"HomeRelative", "", "home", "<dir>/tmp/ZELVANCache-<uid>"},
        CachePlaceCase{"HomeMissing", nullptr, "<dir>/gone", "<dir>/tmp/ZELVANCache-<uid>"},
        CachePlaceCase{"HomeIsRoot", nullptr, "/", "<dir>/tmp/ZELVANCache-<uid>"}),
    [](const testing::TestParamInfo<CachePlaceCase>& param) { return std::string(param.param.name); });

class CacheFolderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FDir.isValid()); }
  QString Path() const { return FDir.path() + QStringLiteral("/ZELVANCache"); }
  // Declared before FScope, so the folder exists when FScope's initializer reads its path. The
  // scope points XDG_CACHE_HOME at it and unsets HOME and TMPDIR.
  QTemporaryDir FDir;
  // The cache folder is <dir>/ZELVANCache here.
  CachePlaceScope FScope{FDir.path(), QString(), QString()};
};

// A folder of this user that already stands at the place with mode 0777 is kept and narrowed to
// 0700.
TEST_F(CacheFolderTest, OwnFolderOpenToOthersIsMadePrivate) {
  ASSERT_TRUE(QDir().mkdir(Path()));
  ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0777), 0);
  EXPECT_EQ(GetCacheFolder(), Path());
  EXPECT_EQ(ModeOf(Path()), static_cast<mode_t>(0700));
}

TEST_F(CacheFolderTest, RefusesWhatIsNotOurOwnFolder) {
  // A link planted where the cache folder belongs is not followed, even to a folder of ours.
  QTemporaryDir elsewhere;
  // The link points at an existing folder of this user, yet the answer is empty with the link
  // reason. The second call must give the same text, so the refusal is not a one-time result.
  ASSERT_TRUE(QFile::link(elsewhere.path(), Path()));
  QString problem;
  EXPECT_EQ(GetCacheFolder(&problem), QString());
  EXPECT_EQ(problem, QStringLiteral("Cannot use the cache folder %1: it is a link, not a folder of its own").arg(Path()));
  QString again;
  GetCacheFolder(&again);
  EXPECT_EQ(again, problem);
  QFile::remove(Path());

  // A link to nowhere: not created through.
  ASSERT_TRUE(QFile::link(FDir.path() + QStringLiteral("/nowhere"), Path()));
  // A dangling link is refused as well, and its missing target must not be created through it.
  EXPECT_EQ(GetCacheFolder(), QString());
  EXPECT_FALSE(QFileInfo::exists(FDir.path() + QStringLiteral("/nowhere")));
  QFile::remove(Path());

  // A plain file standing there.
  QFile file(Path());
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // The same problem variable is reused; the call overwrites it with the not-a-folder text.
  EXPECT_EQ(GetCacheFolder(&problem), QString());
  EXPECT_EQ(problem, QStringLiteral("Cannot use the cache folder %1: it is not a folder").arg(Path()));
  QFile::remove(Path());

  // With the file removed the place is free, so the folder is made and the problem text is
  // cleared.
  EXPECT_EQ(GetCacheFolder(&problem), Path());
  EXPECT_TRUE(problem.isEmpty());
}

TEST_F(CacheFolderTest, RefusesAnotherUsersFolder) {
  // Only root can hand a folder to another user id; the chown below gives it to user and group
  // 65534 with mode 0777.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  ASSERT_TRUE(QDir().mkdir(Path()));
  ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0777), 0);
  ASSERT_EQ(::chown(QFile::encodeName(Path()).constData(), 65534, 65534), 0);
  QString problem;
  EXPECT_EQ(GetCacheFolder(&problem), QString());
  EXPECT_EQ(problem, QStringLiteral("Cannot use the cache folder %1: it belongs to another user").arg(Path()));
  EXPECT_EQ(ModeOf(Path()), static_cast<mode_t>(0777));  // not ours to change
}

TEST(GetCacheFolder, EmptyWithReasonWhenItCannotBeCreated) {
  // A folder mode that root ignores; /proc refuses new folders to everyone.
  {
    // /proc/self takes no new folders, so creation fails even for root. The reason starts with the
    // full path that was tried, with the cache folder's name appended.
    const CachePlaceScope scope(QStringLiteral("/proc/self/zelvan"), QString(), QString());
    QString problem;
    EXPECT_EQ(GetCacheFolder(&problem), QString());
    EXPECT_TRUE(problem.startsWith(QStringLiteral("Cannot create the cache folder /proc/self/zelvan/ZELVANCache: ")))
        << problem.toStdString();
  }
  // Root passes permission checks, so the read-only-folder case below would not fail for it.
  if (::geteuid() == 0) return;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Mode 0500 makes TMPDIR readable but not writable, so the per-user fallback folder cannot be
  // made when HOME and XDG_CACHE_HOME are unset. Mode 0700 is given back afterwards, so
  // QTemporaryDir can remove the folder.
  ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0500), 0);
  const CachePlaceScope scope(QString(), QString(), dir.path());
  QString problem;
  EXPECT_EQ(GetCacheFolder(&problem), QString());
  EXPECT_FALSE(problem.isEmpty());
  ::chmod(QFile::encodeName(dir.path()).constData(), 0700);
}

// Both sides are compared as canonical paths, so links on the way do not matter;
// ZELVAN_RECORD_ARGS names the recorder program, which must lie in the same folder as this test.
TEST(GetAppFolder, IsTheFolderOfThisExecutable) {
  const QString folder = GetAppFolder();
  EXPECT_FALSE(folder.endsWith(u'/'));
  EXPECT_EQ(QFileInfo(folder).canonicalFilePath(), QFileInfo(QStringLiteral(ZELVAN_RECORD_ARGS)).canonicalPath());
}

// ---- StartProcess, with a real child that records how it was started --------------------

class StartProcessTest : public testing::Test {
 protected:
  // The recorder writes to the ".part" name and renames it to the record file once done, so
  // Recorded() never reads a half-written record.
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    FRecord = FDir.filePath(QStringLiteral("record.txt"));
    qputenv("ZELVAN_RECORD_FILE", QFile::encodeName(FRecord));
    qputenv("ZELVAN_RECORD_TEMP", QFile::encodeName(FRecord + QStringLiteral(".part")));
  }
  // Unset again so that later tests run without the record variables.
  void TearDown() override {
    qunsetenv("ZELVAN_RECORD_FILE");
    qunsetenv("ZELVAN_RECORD_TEMP");
  }

  // The recorded arguments once the child has written them.
  QStringList Recorded() {
    // Waits up to 500 × 10 ms, five seconds, for the child. A child that never wrote gives a
    // one-line list, which the caller's size check reports.
    for (int i = 0; i < 500 && !QFileInfo::exists(FRecord); ++i) QThread::msleep(10);
    QFile file(FRecord);
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<child never ran>")};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // The record ends with a line break, so split leaves an empty last element.
    lines.removeLast();  // after the final line break
    return lines;
  }

  // A copy of the recorder under a path with blanks, as an installation folder may have.
  QString ProgramWithBlanks() {
    // Blanks in both folder names check that the program path is passed whole and never split at a
    // blank.
    const QString folder = FDir.filePath(QStringLiteral("My Programs/zelvan 3"));
    EXPECT_TRUE(QDir().mkpath(folder));
    const QString copy = folder + QStringLiteral("/fendra");
    EXPECT_TRUE(QFile::copy(QStringLiteral(ZELVAN_RECORD_ARGS), copy));
    return copy;
  }

  QTemporaryDir FDir;
  QString FRecord;
};

TEST_F(StartProcessTest, RunsProgramWithBlanksAndSplitsRequestIntoArguments) {
  // Quoted values keep their blanks and an inner "=" and lose their quotes; the unquoted I=42
  // stays one argument. The fifth line is the recorder's ppid line.
  const QString request = QStringLiteral(
      "Source=\"/tmp/ZELVANCache/A B.tif\" Dest=\"/home/u/My Scans/x=1_OCR.pdf\" PID=\"Kestrum Zelvan Peer 2026\" I=42");
  ASSERT_TRUE(StartProcess(ProgramWithBlanks(), request, SW_SHOWNORMAL));
  const QStringList recorded = Recorded();
  ASSERT_EQ(recorded.size(), 5) << recorded.join(u'|').toStdString();
  EXPECT_EQ(recorded[0], QStringLiteral("Source=/tmp/ZELVANCache/A B.tif"));
  EXPECT_EQ(recorded[1], QStringLiteral("Dest=/home/u/My Scans/x=1_OCR.pdf"));
  EXPECT_EQ(recorded[2], QStringLiteral("PID=Kestrum Zelvan Peer 2026"));
  EXPECT_EQ(recorded[3], QStringLiteral("I=42"));
  EXPECT_NE(recorded[4], QStringLiteral("ppid=%1").arg(::getpid()));  // detached, not our child
  // Detached through an intermediate that has been reaped: no child (and no zombie) of ours.
  errno = 0;
  // WNOHANG keeps the call from blocking; failing with ECHILD shows this process has no child left
  // to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(StartProcessTest, LongCommandLineIsPassedWhole) {
  // A 3000-character path in one quoted value checks that the command line is neither cut short
  // nor split.
  const QString longPath = QStringLiteral("/tmp/") + QString(3000, u'x') + QStringLiteral(".tif");
  ASSERT_TRUE(StartProcess(QStringLiteral(ZELVAN_RECORD_ARGS), QStringLiteral("Source=\"%1\"").arg(longPath), SW_SHOWNORMAL));
  const QStringList recorded = Recorded();
  ASSERT_GE(recorded.size(), 1);
  EXPECT_EQ(recorded[0], QStringLiteral("Source=") + longPath);
}

TEST_F(StartProcessTest, FailsForMissingOrNonExecutableProgram) {
  // A missing file, an empty path and a data file that is not a program each give false.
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
  // The path with " extra" appended does not exist, and the existing program that is its prefix
  // must not be run in its place; the waitpid check then shows that no child was left behind.
  EXPECT_FALSE(StartProcess(withBlanks + QStringLiteral(" extra"), QString(), SW_SHOWNORMAL));
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}
