// The single-instance rule: the listening side in this process, the zelvan program as a
// real child process of the same user.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

#include "SingleInstance.h"

namespace {

constexpr int kProgramTimeoutMs = 60000;

// Leaves a socket file at `path` that nobody listens on, as a converter that crashed does.
bool MakeStaleSocket(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  sockaddr_un address{};
  if (native.size() >= static_cast<qsizetype>(sizeof(address.sun_path))) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const bool bound =
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
      ::listen(fd, 1) == 0;
  ::close(fd);  // the file stays
  return bound && QFileInfo::exists(path);
}

}  // namespace

class TSingleInstanceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void NameIsPrivateToTheUser();
  void SecondProgramAsksFirstToRaiseAndEnds();
  void RaiseRequestsReachTheListener();
  void LiveSocketIsNeverTakenOver();
  void StaleSocketDoesNotStopTheNextStart();
  void ProgramStartsOverStaleSocket();
  void PeerCredentials();
  void AnotherUsersListenerIsNotOurs();

 private:
  QProcessEnvironment ProgramEnvironment() const;
  QTemporaryDir FRuntime;
};

void TSingleInstanceTest::initTestCase() {
  QVERIFY(FRuntime.isValid());
  QVERIFY(QFileInfo(QStringLiteral(ZELVAN_PROGRAM)).isExecutable());
}

void TSingleInstanceTest::init() {
  // Each case gets an empty runtime folder of its own, so no converter of the desktop's
  // session is seen and every case starts without a socket.
  const QString folder = FRuntime.filePath(QString::fromUtf8(QTest::currentTestFunction()));
  QVERIFY(QDir().mkpath(folder));
  QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder));
}

QProcessEnvironment TSingleInstanceTest::ProgramEnvironment() const {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), qEnvironmentVariable("XDG_RUNTIME_DIR"));
  return environment;
}

void TSingleInstanceTest::NameIsPrivateToTheUser() {
  QCOMPARE(TSingleInstance::ServerName(),
           qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/ZELVANMutexName"));
  // Without a runtime folder: a folder of our own in the temporary folder, owner-only.
  qunsetenv("XDG_RUNTIME_DIR");
  const QString temp = FRuntime.filePath(QStringLiteral("tmp"));
  QVERIFY(QDir().mkpath(temp));
  qputenv("TMPDIR", QFile::encodeName(temp));
  const QString own = temp + QStringLiteral("/zelvan-%1").arg(::geteuid());
  QCOMPARE(TSingleInstance::ServerName(), own + QStringLiteral("/ZELVANMutexName"));
  struct stat info {};
  QCOMPARE(::lstat(QFile::encodeName(own).constData(), &info), 0);
  QCOMPARE(info.st_mode & 07777, 0700u);
  // A link planted in its place is not used: the old name in the socket folder is.
  QVERIFY(QDir(own).removeRecursively());
  QVERIFY(QFile::link(FRuntime.path(), own));
  QCOMPARE(TSingleInstance::ServerName(), QStringLiteral("ZELVANMutexName-%1").arg(::geteuid()));
  QVERIFY(QFile::remove(own));
  qunsetenv("TMPDIR");

  // Owner-only: the socket file grants nothing to group or others.
  init();
  TSingleInstance instance;
  QVERIFY(instance.Listen());
  const QFileInfo socket(TSingleInstance::ServerName());
  QVERIFY(socket.exists());
  QCOMPARE(socket.permissions() &
               (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
           QFile::Permissions());
}

void TSingleInstanceTest::SecondProgramAsksFirstToRaiseAndEnds() {
  TSingleInstance running;
  int raiseRequests = 0;
  running.OnRaiseRequest = [&raiseRequests] { ++raiseRequests; };
  QVERIFY(running.Listen());

  QProcess second;
  second.setProcessEnvironment(ProgramEnvironment());
  QSignalSpy finished(&second, &QProcess::finished);
  second.start(QStringLiteral(ZELVAN_PROGRAM), {});
  QVERIFY(second.waitForStarted());
  // The event loop runs meanwhile, so the request is taken as it comes.
  QVERIFY(finished.wait(kProgramTimeoutMs));
  QCOMPARE(second.exitStatus(), QProcess::NormalExit);
  QCOMPARE(second.exitCode(), 0);
  QTRY_COMPARE(raiseRequests, 1);
}

void TSingleInstanceTest::RaiseRequestsReachTheListener() {
  QVERIFY(!TSingleInstance::AskRunningInstanceToRaise());  // nobody listens yet
  TSingleInstance running;
  int raiseRequests = 0;
  running.OnRaiseRequest = [&raiseRequests] { ++raiseRequests; };
  QVERIFY(running.Listen());
  QVERIFY(TSingleInstance::AskRunningInstanceToRaise());
  QVERIFY(TSingleInstance::AskRunningInstanceToRaise());
  QTRY_COMPARE(raiseRequests, 2);
}

void TSingleInstanceTest::LiveSocketIsNeverTakenOver() {
  // Two starts at the same moment: both found nobody, one listens first.
  TSingleInstance first;
  int firstRequests = 0;
  first.OnRaiseRequest = [&firstRequests] { ++firstRequests; };
  QVERIFY(first.Listen());
  TSingleInstance second;
  QVERIFY(!second.Listen());
  QVERIFY(TSingleInstance::AskRunningInstanceToRaise());
  QTRY_COMPARE(firstRequests, 1);
}

void TSingleInstanceTest::StaleSocketDoesNotStopTheNextStart() {
  QVERIFY(MakeStaleSocket(TSingleInstance::ServerName()));
  QVERIFY(!TSingleInstance::AskRunningInstanceToRaise());
  TSingleInstance running;
  int raiseRequests = 0;
  running.OnRaiseRequest = [&raiseRequests] { ++raiseRequests; };
  QVERIFY(running.Listen());
  QVERIFY(TSingleInstance::AskRunningInstanceToRaise());
  QTRY_COMPARE(raiseRequests, 1);
}

void TSingleInstanceTest::ProgramStartsOverStaleSocket() {
  QVERIFY(MakeStaleSocket(TSingleInstance::ServerName()));
  QProcess first;
  first.setProcessEnvironment(ProgramEnvironment());
  first.start(QStringLiteral(ZELVAN_PROGRAM), {});
  QVERIFY(first.waitForStarted());
  // It runs and listens: a later start would find it.
  QTRY_VERIFY_WITH_TIMEOUT(
      TSingleInstance::AskRunningInstanceToRaise() || first.state() == QProcess::NotRunning,
      kProgramTimeoutMs);
  QCOMPARE(first.state(), QProcess::Running);
  first.terminate();
  QVERIFY(first.waitForFinished(kProgramTimeoutMs));
}

void TSingleInstanceTest::PeerCredentials() {
  int pair[2];
  QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  QVERIFY(TSingleInstance::PeerIsThisUser(pair[0]));
  ::close(pair[0]);
  ::close(pair[1]);
  int pipeEnds[2];
  QCOMPARE(::pipe(pipeEnds), 0);
  QVERIFY(!TSingleInstance::PeerIsThisUser(pipeEnds[0]));  // not a socket: cannot tell
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  QVERIFY(!TSingleInstance::PeerIsThisUser(-1));
}

void TSingleInstanceTest::AnotherUsersListenerIsNotOurs() {
  if (::geteuid() != 0) QSKIP("needs root to run a listener as another user");
  // A shared folder, as the temporary folder is, where another user took our name first.
  QTemporaryDir top;  // reachable by the other user
  QVERIFY(top.isValid());
  QCOMPARE(::chmod(QFile::encodeName(top.path()).constData(), 0755), 0);
  const QString shared = top.filePath(QStringLiteral("shared"));
  QVERIFY(QDir().mkpath(shared));
  QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
  const QString name = shared + QStringLiteral("/ZELVANMutexName");
  const QByteArray native = QFile::encodeName(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  QVERIFY(native.size() < static_cast<qsizetype>(sizeof(address.sun_path)));
  std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));

  int ready[2];
  int heard[2];
  QCOMPARE(::pipe(ready), 0);
  QCOMPARE(::pipe(heard), 0);
  const pid_t child = ::fork();
  QVERIFY(child >= 0);
  if (child == 0) {
    // The other user: listens, and passes on whatever it is sent.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || fd < 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      char buffer[64];
      ssize_t length;
      while ((length = ::read(client, buffer, sizeof(buffer))) > 0)
        if (::write(heard[1], buffer, static_cast<std::size_t>(length)) != length) ::_exit(1);
      ::close(client);
    }
  }
  ::close(ready[1]);
  ::close(heard[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);

  bool asked = true;
  bool listened = false;
  QString listeningName;
  if (listening) {
    asked = TSingleInstance::AskRunningInstanceToRaise(name);
    TSingleInstance instance;
    listened = instance.Listen(name);
    listeningName = instance.ListeningName();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::fcntl(heard[0], F_SETFL, O_NONBLOCK);
  char buffer[64];
  const ssize_t told = ::read(heard[0], buffer, sizeof(buffer));
  ::close(heard[0]);

  QVERIFY(listening);
  QVERIFY(!asked);         // as if nobody had answered
  QVERIFY(told <= 0);      // and the other user was told nothing
  QVERIFY(listened);       // we listen, beside their socket
  QCOMPARE(listeningName, TSingleInstance::OwnFallbackName(name));
  struct stat info {};
  QCOMPARE(::lstat(native.constData(), &info), 0);  // theirs is left in place
  QVERIFY(S_ISSOCK(info.st_mode));
  QCOMPARE(info.st_uid, 65534u);
}

QTEST_GUILESS_MAIN(TSingleInstanceTest)
#include "SingleInstanceTest.moc"
