// The single-instance rule: the listening side in this process, the zelvan program as a
// real child process of the same user.
#include <sys/socket.h>
#include <sys/un.h>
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
  qunsetenv("XDG_RUNTIME_DIR");
  QCOMPARE(TSingleInstance::ServerName(), QStringLiteral("ZELVANMutexName-%1").arg(::getuid()));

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

QTEST_GUILESS_MAIN(TSingleInstanceTest)
#include "SingleInstanceTest.moc"
