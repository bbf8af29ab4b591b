// The single-instance rule: the listening side in this process, the zelvan program as a
// real child process of the same user; and the file a start names, taken by the converter it
// starts or handed to the running one (zelvan programs on both sides, the recogniser a
// stand-in that records how it was started).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

#include "NativePath.h"
#include "ReadBack.h"
#include "SingleInstance.h"
#include "StartArguments.h"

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
  void StartArguments_data();
  void StartArguments();
  void SecondProgramHandsItsFileOverAndEnds();
  void OpenRequestsReachTheListener();
  void ProgramConvertsTheFileItIsGiven_data();
  void ProgramConvertsTheFileItIsGiven();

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
  QVERIFY(!asked);     // as if nobody had answered
  QVERIFY(told <= 0);  // and the other user was told nothing
  QVERIFY(listened);   // we listen, beside their socket
  QCOMPARE(listeningName, TSingleInstance::OwnFallbackName(name));
  struct stat info {};
  QCOMPARE(::lstat(native.constData(), &info), 0);  // theirs is left in place
  QVERIFY(S_ISSOCK(info.st_mode));
  QCOMPARE(info.st_uid, 65534u);
}

void TSingleInstanceTest::StartArguments_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("file");
  QTest::addColumn<bool>("help");
  QTest::addColumn<QString>("error");
  const QString here = QStringLiteral("/home/anna/Scans");
  QTest::newRow("none") << QStringList{} << QString() << false << QString();
  QTest::newRow("absolute") << QStringList{QStringLiteral("/data/Brief März.pdf")}
                            << QStringLiteral("/data/Brief März.pdf") << false << QString();
  QTest::newRow("relative, not cleaned")
      << QStringList{QStringLiteral("../a b/scan.pdf")} << here + QStringLiteral("/../a b/scan.pdf")
      << false << QString();
  QTest::newRow("the first of several")
      << QStringList{QStringLiteral("one.pdf"), QStringLiteral("two.pdf")}
      << here + QStringLiteral("/one.pdf") << false << QString();
  QTest::newRow("a file URL") << QStringList{QStringLiteral("file:///data/Brief%20M%C3%A4rz.pdf")}
                              << QStringLiteral("/data/Brief März.pdf") << false << QString();
  QTest::newRow("a name that looks like an option, after --")
      << QStringList{QStringLiteral("--"), QStringLiteral("-scan.pdf")}
      << here + QStringLiteral("/-scan.pdf") << false << QString();
  QTest::newRow("a lone dash is a name")
      << QStringList{QStringLiteral("-")} << here + QStringLiteral("/-") << false << QString();
  QTest::newRow("help") << QStringList{QStringLiteral("--help")} << QString() << true << QString();
  QTest::newRow("unknown option") << QStringList{QStringLiteral("--fast"),
                                                 QStringLiteral("scan.pdf")}
                                  << QString() << false
                                  << QStringLiteral("unknown option '--fast'");
}

void TSingleInstanceTest::StartArguments() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, file);
  QFETCH(bool, help);
  QFETCH(QString, error);
  const TStartArguments start = ParseStartArguments(arguments, QStringLiteral("/home/anna/Scans"));
  QCOMPARE(start.File, file);
  QCOMPARE(start.Help, help);
  QCOMPARE(start.Error, error);
}

void TSingleInstanceTest::SecondProgramHandsItsFileOverAndEnds() {
  TSingleInstance running;
  QStringList requests;
  running.OnRaiseRequest = [&requests] { requests.append(QStringLiteral("raise")); };
  running.OnOpenRequest = [&requests](const QString& file) { requests.append(file); };
  QVERIFY(running.Listen());

  // Named relative to the second start's folder: the running one gets the whole path.
  const QString folder = FRuntime.filePath(QStringLiteral("Meine Scans"));
  QVERIFY(QDir().mkpath(folder));
  QProcess second;
  second.setProcessEnvironment(ProgramEnvironment());
  second.setWorkingDirectory(folder);
  QSignalSpy finished(&second, &QProcess::finished);
  second.start(QStringLiteral(ZELVAN_PROGRAM), {QStringLiteral("Brief März.pdf")});
  QVERIFY(second.waitForStarted());
  QVERIFY(finished.wait(kProgramTimeoutMs));
  QCOMPARE(second.exitStatus(), QProcess::NormalExit);
  QCOMPARE(second.exitCode(), 0);
  QTRY_COMPARE(requests,
               (QStringList{QStringLiteral("raise"), QFileInfo(folder).canonicalFilePath() +
                                                         QStringLiteral("/Brief März.pdf")}));
}

void TSingleInstanceTest::OpenRequestsReachTheListener() {
  QVERIFY(!TSingleInstance::AskRunningInstanceToOpen(QStringLiteral("/a.pdf")));  // nobody yet
  TSingleInstance running;
  QStringList files;
  int raiseRequests = 0;
  running.OnRaiseRequest = [&raiseRequests] { ++raiseRequests; };
  running.OnOpenRequest = [&files](const QString& file) { files.append(file); };
  QVERIFY(running.Listen());
  // Any name a file can have arrives as it is: blanks, a line end, percent signs, bytes that
  // are not UTF-8.
  const QStringList names = {QStringLiteral("/data/Brief März 100%.pdf"),
                             QStringLiteral("/data/two\nlines.pdf"),
                             DecodePath(QByteArray("/data/caf\xE9.pdf"))};
  for (const QString& name : names) QVERIFY(TSingleInstance::AskRunningInstanceToOpen(name));
  QTRY_COMPARE(files, names);
  QCOMPARE(raiseRequests, names.size());
  for (qsizetype i = 0; i < names.size(); ++i)
    QCOMPARE(EncodePath(files.at(i)), EncodePath(names.at(i)));

  // A line far too long for a path is no request: nothing is opened, the listener goes on.
  QLocalSocket flood;
  flood.connectToServer(TSingleInstance::ServerName());
  QVERIFY(flood.waitForConnected());
  flood.write("open " + QByteArray(200 * 1024, 'a'));
  flood.waitForBytesWritten();
  QTRY_COMPARE(flood.state(), QLocalSocket::UnconnectedState);
  QVERIFY(TSingleInstance::AskRunningInstanceToOpen(QStringLiteral("/after.pdf")));
  QTRY_COMPARE(files.size(), names.size() + 1);
  QCOMPARE(files.last(), QStringLiteral("/after.pdf"));
}

void TSingleInstanceTest::ProgramConvertsTheFileItIsGiven_data() {
  QTest::addColumn<bool>("laterStart");
  QTest::newRow("named when it starts") << false;
  QTest::newRow("handed over by a later start") << true;
}

void TSingleInstanceTest::ProgramConvertsTheFileItIsGiven() {
  QFETCH(bool, laterStart);
  // The converter in a folder of its own: the PDF layer beside it, and as its recogniser a
  // stand-in that records the job request it is started with.
  const QString app = FRuntime.filePath(QStringLiteral("app-") + QString::number(laterStart));
  QVERIFY(QDir().mkpath(app));
  QVERIFY(QFile::copy(QStringLiteral(ZELVAN_PROGRAM), app + QStringLiteral("/zelvan")));
  QVERIFY(QFile::copy(QStringLiteral(ZELVAN_PRODUCT_DIR "/dynapdf.so"),
                      app + QStringLiteral("/dynapdf.so")));
  QVERIFY(QFile::copy(QStringLiteral(ZELVAN_RECORD_ARGS), app + QStringLiteral("/fendra")));
  for (const QString& program : {QStringLiteral("/zelvan"), QStringLiteral("/fendra")})
    QVERIFY(QFile::setPermissions(app + program,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  const QString folder = FRuntime.filePath(QStringLiteral("scans ") + QString::number(laterStart));
  QVERIFY(QDir().mkpath(folder));
  const QString pdf = folder + QStringLiteral("/four pages.pdf");
  QVERIFY(QFile::copy(QStringLiteral(ZELVAN_FIXTURE_DIR "/multipage.pdf"), pdf));
  const QString temp = FRuntime.filePath(QStringLiteral("tmp-") + QString::number(laterStart));
  QVERIFY(QDir().mkpath(temp));
  const QString record = temp + QStringLiteral("/recorded.txt");

  QProcessEnvironment environment = ProgramEnvironment();
  environment.insert(QStringLiteral("TMPDIR"), temp);
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), temp);
  environment.insert(QStringLiteral("ZELVAN_RECORD_FILE"), record);
  environment.insert(QStringLiteral("ZELVAN_RECORD_TEMP"), record + QStringLiteral(".part"));
  environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                     QStringLiteral("unix:path=/nonexistent/zelvan-test-bus"));

  QProcess first;
  first.setProcessEnvironment(environment);
  first.setWorkingDirectory(folder);
  first.start(app + QStringLiteral("/zelvan"),
              laterStart ? QStringList{} : QStringList{QStringLiteral("four pages.pdf")});
  QVERIFY(first.waitForStarted());
  const auto stopFirst = qScopeGuard([&first] {
    first.terminate();
    first.waitForFinished(kProgramTimeoutMs);
  });
  if (laterStart) {
    // Once it listens, a second start names the file and ends.
    QTRY_VERIFY_WITH_TIMEOUT(
        TSingleInstance::AskRunningInstanceToRaise() || first.state() == QProcess::NotRunning,
        kProgramTimeoutMs);
    QProcess second;
    second.setProcessEnvironment(environment);
    second.setWorkingDirectory(folder);
    second.start(app + QStringLiteral("/zelvan"), {QStringLiteral("four pages.pdf")});
    QVERIFY(second.waitForFinished(kProgramTimeoutMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
  }

  // The first converter rendered the PDF and started its recogniser with the request.
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), kProgramTimeoutMs);
  QFile file(record);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  QCOMPARE(lines.size(), 5);
  const QRegularExpressionMatch tiff =
      QRegularExpression(QStringLiteral("^Source=(.*/ZELVANCache/[-0-9A-F]{36}\\.tif)$"))
          .match(lines.at(0));
  QVERIFY2(tiff.hasMatch(), qPrintable(lines.at(0)));
  QCOMPARE(zelvan::test::TiffPageCount(tiff.captured(1)), 4);
  QCOMPARE(lines.at(1), QStringLiteral("Dest=") + QFileInfo(folder).canonicalFilePath() +
                            QStringLiteral("/four pages_OCR.pdf"));
  QCOMPARE(lines.at(3), QStringLiteral("I=%1").arg(first.processId()));
  QCOMPARE(first.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TSingleInstanceTest)
#include "SingleInstanceTest.moc"
