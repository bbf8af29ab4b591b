// The program fendra as a child process: a refused request ends it at once without a word,
// an idle one takes a line-form request on its socket, and a job's failure box does not keep
// it alive.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "CopyDataMessage.h"
#include "JobRequest.h"
#include "ProgramEnd.h"

namespace {

const QString kFendra = QStringLiteral(ZELVAN_PRODUCT_DIR "/fendra");
const QString kSender = QStringLiteral(ZELVAN_TEST_BINARY_DIR "/send_copydata");
constexpr int kExitTimeoutMs = 30000;

// A private temporary folder and a private runtime folder for the child (its socket goes into
// the runtime folder), and a folder of files.
struct TScene {
  QTemporaryDir Temp;
  QTemporaryDir Runtime;
  QTemporaryDir Files;
  bool WithRuntimeFolder = true;
  QString Tiff, Pdf;

  TScene() {
    Tiff = Files.filePath(QStringLiteral("scan.tif"));
    Pdf = Files.filePath(QStringLiteral("scan_OCR.pdf"));
    Write(Tiff);
  }
  static void Write(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::WriteOnly)) qFatal("cannot write a test file");
    file.write(name.toUtf8());
  }
  static bool Unchanged(const QString& name) {
    QFile file(name);
    return file.open(QIODevice::ReadOnly) && file.readAll() == name.toUtf8();
  }
  QStringList TempEntries() const {
    return QDir(Temp.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot) +
           QDir(Runtime.path())
               .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
  }
  // Where the child's request socket is expected.
  QString SocketPath(qint64 pid) const {
    return (WithRuntimeFolder ? Runtime : Temp).filePath(QStringLiteral("fendra-%1").arg(pid));
  }
  void Start(QProcess& fendra, const QStringList& arguments) const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), Temp.path());
    if (WithRuntimeFolder)
      environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), Runtime.path());
    else
      environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    fendra.setProcessEnvironment(environment);
    fendra.start(kFendra, arguments);
  }
};

QStringList ArgumentsOf(const QString& request) {
  return SplitArguments(QStringLiteral("fendra ") + request).mid(1);
}

}  // namespace

class FendraProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void refusedRequestEndsSilently_data();
  void refusedRequestEndsSilently();
  void idleProgramTakesLineFormRequest_data();
  void idleProgramTakesLineFormRequest();
  void emptyArgumentsAreSkipped_data();
  void emptyArgumentsAreSkipped();
  void failedJobEndsProgramDespiteItsBox();
  void terminationRequestEndsProgram();
};

void FendraProgramTest::refusedRequestEndsSilently_data() {
  QTest::addColumn<QString>("pidField");
  const QString token = PeerToken();
  QString otherCase = token;
  otherCase[1] = otherCase[1].isUpper() ? otherCase[1].toLower() : otherCase[1].toUpper();
  QTest::newRow("token in other case") << QStringLiteral("PID=\"%1\"").arg(otherCase);
  QTest::newRow("token unquoted") << QStringLiteral("PID=%1").arg(token);
  QTest::newRow("no PID") << QString();
}

void FendraProgramTest::refusedRequestEndsSilently() {
  QFETCH(QString, pidField);
  TScene scene;
  QProcess fendra;
  scene.Start(
      fendra,
      ArgumentsOf(
          QStringLiteral("Source=\"%1\" Dest=\"%2\" %3 I=1").arg(scene.Tiff, scene.Pdf, pidField)));
  QVERIFY(zelvan::test::HasEnded(fendra, kExitTimeoutMs));
  QCOMPARE(fendra.exitStatus(), QProcess::NormalExit);
  QCOMPARE(fendra.exitCode(), 0);
  QCOMPARE(fendra.readAllStandardOutput(), QByteArray());
  QCOMPARE(fendra.readAllStandardError(), QByteArray());
  QVERIFY(scene.TempEntries().isEmpty());  // not even a socket
  QVERIFY(!QFile::exists(scene.Pdf));
  QVERIFY(TScene::Unchanged(scene.Tiff));
}

void FendraProgramTest::idleProgramTakesLineFormRequest_data() {
  QTest::addColumn<bool>("withRuntimeFolder");
  QTest::newRow("socket in the runtime folder") << true;
  QTest::newRow("no runtime folder: socket in the temporary folder") << false;
}

void FendraProgramTest::idleProgramTakesLineFormRequest() {
  QFETCH(bool, withRuntimeFolder);
  TScene scene;
  scene.WithRuntimeFolder = withRuntimeFolder;
  TScene::Write(scene.Pdf);  // the job will refuse it, without needing the engine
  QProcess fendra;
  scene.Start(fendra, {});
  QVERIFY(fendra.waitForStarted(kExitTimeoutMs));
  const QString socket = scene.SocketPath(fendra.processId());
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), kExitTimeoutMs);
  // Nowhere else: the other folder holds no socket of it.
  QCOMPARE(scene.TempEntries().filter(QStringLiteral("fendra-")),
           QStringList{QFileInfo(socket).fileName()});
  QCOMPARE(QFileInfo(socket).permissions() & (QFile::ReadGroup | QFile::WriteGroup |
                                               QFile::ReadOther | QFile::WriteOther),
           QFile::Permissions());
  QCOMPARE(fendra.state(), QProcess::Running);  // idle: it waits for a request

  QProcess sender;
  sender.start(kSender,
               {socket, QStringLiteral("Source=%1\nDest=%2").arg(scene.Tiff, scene.Pdf)});
  QVERIFY(sender.waitForFinished(kExitTimeoutMs));
  QCOMPARE(sender.exitCode(), 0);

  QVERIFY(zelvan::test::HasEnded(fendra, kExitTimeoutMs));
  QCOMPARE(fendra.exitStatus(), QProcess::NormalExit);
  QCOMPARE(fendra.exitCode(), 0);
  QVERIFY(TScene::Unchanged(scene.Pdf));
  QVERIFY(TScene::Unchanged(scene.Tiff));
  // The socket went with the program (Qt may leave a runtime folder of its own in TMPDIR).
  QVERIFY(scene.TempEntries().filter(QStringLiteral("fendra-")).isEmpty());
}

void FendraProgramTest::emptyArgumentsAreSkipped_data() {
  // "<tiff>" and "<pdf>" stand for the scene's files.
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<bool>("accepted");
  const QString source = QStringLiteral("Source=<tiff>");
  const QString dest = QStringLiteral("Dest=<pdf>");
  const QString pid = QStringLiteral("PID=") + PeerToken();
  QTest::newRow("empty first argument") << QStringList{QString(), source, dest, pid} << true;
  QTest::newRow("empty argument before PID")
      << QStringList{source, dest, QString(), QString(), pid} << true;
  QTest::newRow("empty first argument, wrong token")
      << QStringList{QString(), source, dest, QStringLiteral("PID=not the token")} << false;
}

void FendraProgramTest::emptyArgumentsAreSkipped() {
  QFETCH(QStringList, arguments);
  QFETCH(bool, accepted);
  TScene scene;
  TScene::Write(scene.Pdf);  // the job refuses it and ends without needing the engine
  arguments.replaceInStrings(QStringLiteral("<tiff>"), scene.Tiff);
  arguments.replaceInStrings(QStringLiteral("<pdf>"), scene.Pdf);
  QProcess fendra;
  scene.Start(fendra, arguments);
  QVERIFY(fendra.waitForStarted(kExitTimeoutMs));
  const QString socket = scene.SocketPath(fendra.processId());
  if (accepted) {
    // An accepted request runs its job in a shown window, which listens until it closes
    // itself a second after the job; a refused one ends before it listens.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), kExitTimeoutMs);
  }
  // Before, a request behind an empty argument was not read and the program idled for ever.
  QVERIFY(zelvan::test::HasEnded(fendra, kExitTimeoutMs));
  QCOMPARE(fendra.exitStatus(), QProcess::NormalExit);
  QVERIFY2(fendra.exitCode() == 0, fendra.readAllStandardError().constData());
  QVERIFY(TScene::Unchanged(scene.Pdf));
  QVERIFY(TScene::Unchanged(scene.Tiff));
  QVERIFY(scene.TempEntries().isEmpty());
}

void FendraProgramTest::failedJobEndsProgramDespiteItsBox() {
  TScene scene;
  TScene::Write(scene.Pdf);
  QProcess fendra;
  scene.Start(fendra, ArgumentsOf(FormatJobRequest({scene.Tiff, scene.Pdf, PeerToken(), 1})));
  QVERIFY(zelvan::test::HasEnded(fendra, kExitTimeoutMs));
  QCOMPARE(fendra.exitStatus(), QProcess::NormalExit);
  QCOMPARE(fendra.exitCode(), 0);
  QVERIFY(TScene::Unchanged(scene.Pdf));
  QVERIFY(TScene::Unchanged(scene.Tiff));
}

void FendraProgramTest::terminationRequestEndsProgram() {
  TScene scene;
  QProcess fendra;
  scene.Start(fendra, {});
  QVERIFY(fendra.waitForStarted(kExitTimeoutMs));
  const QString socket = scene.SocketPath(fendra.processId());
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), kExitTimeoutMs);
  fendra.terminate();  // SIGTERM, as a session's end sends it
  QVERIFY(zelvan::test::HasEnded(fendra, kExitTimeoutMs));
  QCOMPARE(fendra.exitStatus(), QProcess::NormalExit);
  QCOMPARE(fendra.exitCode(), 0);
  QVERIFY(!QFile::exists(socket));
}

QTEST_GUILESS_MAIN(FendraProgramTest)
#include "FendraProgramTest.moc"
