// zelvan-cli as a child process, for the command line's tests: the program, its fixtures,
// a child with its output collected, and a copy of the program with the stand-in engine.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "ByteNamedTempDir.h"
#include "NativePath.h"

extern char** environ;

namespace zelvan::test::cli {

inline const QString kProductDir = QStringLiteral(ZELVAN_PRODUCT_DIR);
inline const QString kCli = kProductDir + QStringLiteral("/zelvan-cli");
inline const QString kFixtures = QStringLiteral(ZELVAN_FIXTURE_DIR);
inline const QString kRunning = QStringLiteral("0x7000001B");
// Far beyond any run here: a child still running then is taken to hang.
constexpr auto kHangBound = std::chrono::seconds(300);

inline std::string S(const QString& text) { return EncodePath(text).toStdString(); }

inline QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void WriteAll(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << S(path);
  file.write(data);
}

// A file name with a byte that is not UTF-8 (ISO-8859-1 "a umlaut"), as DecodePath holds it.
inline QString Latin1Name(const char* before, const char* after) {
  return DecodePath(QByteArray(before) + '\xE4' + QByteArray(after));
}

struct TCliResult {
  int ExitCode = -1;  // -1: killed by a signal, or did not end within kHangBound
  QString Out;
  QString Err;  // decoded by DecodePath: file names keep every byte
};

// The environment of a child: the cache folder is the test's own, wherever the program
// looks for it ($TMPDIR or $XDG_CACHE_HOME).
inline std::vector<QByteArray> ChildEnvironment(const QString& tempFolder) {
  std::vector<QByteArray> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const QByteArray item(*entry);
    if (!item.startsWith("TMPDIR=") && !item.startsWith("XDG_CACHE_HOME=")) result.push_back(item);
  }
  result.push_back("TMPDIR=" + EncodePath(tempFolder));
  result.push_back("XDG_CACHE_HOME=" + EncodePath(tempFolder));
  return result;
}

inline std::vector<char*> Pointers(std::vector<QByteArray>& items) {
  std::vector<char*> result;
  for (QByteArray& item : items) result.push_back(item.data());
  result.push_back(nullptr);
  return result;
}

// A program (looked up in $PATH when it has no folder) run as a child process with its
// arguments as bytes (EncodePath), the file `input` as its standard input (none when
// empty), and its standard output and error collected.
class TChild {
 public:
  TChild(const QString& program, const QStringList& arguments, const QString& tempFolder,
         const QString& input = {}) {
    std::vector<QByteArray> argv = {EncodePath(program)};
    for (const QString& argument : arguments) argv.push_back(EncodePath(argument));
    std::vector<QByteArray> envp = ChildEnvironment(tempFolder);
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray inputPath = input.isEmpty() ? QByteArray("/dev/null") : EncodePath(input);
    posix_spawn_file_actions_addopen(&actions, 0, inputPath.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const int spawned = ::posix_spawnp(&FPid, argv[0].constData(), &actions, nullptr,
                                       Pointers(argv).data(), Pointers(envp).data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    FOut = out[0];
    FErr = err[0];
    if (spawned != 0) FPid = -1;
  }

  ~TChild() {
    if (FPid > 0) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) ::close(FOut);
    if (FErr >= 0) ::close(FErr);
  }

  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;

  pid_t Pid() const { return FPid; }
  const QByteArray& ErrSoFar() const { return FErrBytes; }

  // Collects output until `done` holds or the child has closed both outputs; true when
  // `done` held.
  template <class TDone>
  bool WaitUntil(TDone done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!done()) {
      if (!ReadSome(50) && FOut < 0 && FErr < 0) return done();
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }

  bool WaitForErr(const QByteArray& text) {
    return WaitUntil([&] { return FErrBytes.contains(text); });
  }

  // Waits for the end (killing the child past kHangBound) and returns what it did.
  TCliResult Finish() {
    TCliResult result;
    if (FPid <= 0) {
      result.Err = QStringLiteral("cannot start the program");
      return result;
    }
    WaitUntil([] { return false; });
    if (FOut >= 0 || FErr >= 0) ::kill(FPid, SIGKILL);  // still writing: it hangs
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
    result.ExitCode = WIFEXITED(status) && FOut < 0 && FErr < 0 ? WEXITSTATUS(status) : -1;
    result.Out = DecodePath(FOutBytes);
    result.Err = DecodePath(FErrBytes);
    return result;
  }

 private:
  // Reads what is there within `milliseconds`; false when nothing came.
  bool ReadSome(int milliseconds) {
    pollfd fds[2] = {{FOut, POLLIN, 0}, {FErr, POLLIN, 0}};
    if (::poll(fds, 2, milliseconds) <= 0) return false;
    bool got = false;
    const std::pair<int*, QByteArray*> streams[2] = {{&FOut, &FOutBytes}, {&FErr, &FErrBytes}};
    for (std::size_t i = 0; i < 2; ++i) {
      auto [fd, bytes] = streams[i];
      if (*fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(*fd, buffer, sizeof buffer);
      if (count > 0) {
        bytes->append(buffer, static_cast<qsizetype>(count));
        got = true;
      } else if (count == 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
    return got;
  }

  pid_t FPid = -1;
  int FOut = -1;
  int FErr = -1;
  QByteArray FOutBytes;
  QByteArray FErrBytes;
};

// Runs a program with its cache folder below `tempFolder` (and `input` as standard input).
inline TCliResult RunProgram(const QString& program, const QStringList& arguments,
                             const QString& tempFolder, const QString& input = {}) {
  TChild child(program, arguments, tempFolder, input);
  return child.Finish();
}

inline QStringList Lines(const QString& text) { return text.split(u'\n', Qt::SkipEmptyParts); }

inline QStringList FilesIn(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot);
}

// The names in `folder` as the system holds them, sorted.
inline QList<QByteArray> NativeNamesIn(const QString& folder) {
  QList<QByteArray> names;
  DIR* dir = ::opendir(EncodePath(folder).constData());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const QByteArray name(entry->d_name);
    if (name != "." && name != "..") names.append(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// True when `pid` holds a file open in `folder` (named or not).
inline bool HoldsFileIn(pid_t pid, const QString& folder) {
  const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QByteArray& fd : NativeNamesIn(fds)) {
    char target[4096];
    const ssize_t length =
        ::readlink((EncodePath(fds) + '/' + fd).constData(), target, sizeof target - 1);
    if (length > 0 &&
        QByteArray(target, static_cast<qsizetype>(length)).startsWith(EncodePath(folder) + '/'))
      return true;
  }
  return false;
}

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
    WriteAll(Tiff, QByteArray("II*\0\x08\0\0\0", 8));  // a TIFF header; the engine is a stand-in
  }

  void Script(const QString& text) {
    WriteAll(App + QStringLiteral("/bin/NSOCR.script"), text.toUtf8());
  }

  QString Calls() const { return App + QStringLiteral("/bin/NSOCR.calls"); }
  QString Cache() const { return FTemp.path() + QStringLiteral("/ZELVANCache"); }

  TCliResult RunApp(const QStringList& arguments, const QString& input = {}) {
    return RunProgram(App + QStringLiteral("/zelvan-cli"), arguments, FTemp.path(), input);
  }

  // The PDF layer beside the copy, and the fixture `name` in the work folder.
  void AddPdfLayerAnd(const QString& name) {
    ASSERT_TRUE(QFile::copy(kProductDir + QStringLiteral("/dynapdf.so"),
                            App + QStringLiteral("/dynapdf.so")));
    ASSERT_TRUE(QFile::copy(kFixtures + u'/' + name, Work + u'/' + name));
  }

  TByteNamedTempDir FTemp;  // names that are not UTF-8 are made in it
  QString App, Work, Tiff, Pdf;
};

}  // namespace zelvan::test::cli
