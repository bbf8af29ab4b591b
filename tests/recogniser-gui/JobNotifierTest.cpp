// The desktop notification of a recogniser job's end, on a private session bus with a
// notification service and a file manager of the test's own: TJobNotifier in process, and the
// fendra program as a child process posting to the same service.
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "CommandLine.h"
#include "JobNotifier.h"
#include "JobRequest.h"
#include "LanguageData.h"
#include "NotificationServer.h"
#include "ProgramEnd.h"

namespace {

constexpr int kReplyTimeoutMs = 10000;
constexpr int kJobTimeoutMs = 300000;  // a Debug build with sanitizers recognises slowly
const QString kFendra = QStringLiteral(ZELVAN_PRODUCT_DIR "/fendra");
const QString kCli = QStringLiteral(ZELVAN_PRODUCT_DIR "/zelvan-cli");
const QString kPdf = QStringLiteral("/data/My Scans/Brief März_OCR.pdf");

// Receives the URLs the desktop would open.
class TUrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> Opened;
  Q_INVOKABLE void Open(const QUrl& url) { Opened.append(url); }
};

// An owner-only runtime folder below `folder`, as the program expects one.
QString RuntimeFolder(const QString& folder) {
  const QString runtime = folder + QStringLiteral("/runtime");
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return runtime;
}

// The environment of a fendra run with its files in `folder`. With the session bus in use, a
// thread's last Qt data can still sit in its thread-local storage as the process exits, which
// the tests' leak check (use_tls=0) takes for a leak now and then; scanned with use_tls=1
// there is none. The leak check of fendra is the business of its own tests.
QProcessEnvironment FendraEnvironment(const QString& folder) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("TMPDIR"), folder);
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), RuntimeFolder(folder));
  environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  return environment;
}

}  // namespace

class TJobNotifierTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();

  void WrittenPdfOffersOpenAndShowInFolder_data();
  void WrittenPdfOffersOpenAndShowInFolder();
  void FailureCarriesItsTextWithoutActions();
  void WhatTheServiceOffersDecides_data();
  void WhatTheServiceOffersDecides();
  void WithoutAServiceNothingHappens();
  void AnUnansweredNotificationIsLetGoAtTheLimit();
  void ProgramNotifiesWhenItsJobEnds_data();
  void ProgramNotifiesWhenItsJobEnds();
  void StoppedProgramPostsNothing();

 private:
  QProcess FBus;
  QString FAddress;
  std::unique_ptr<TNotificationServer> FServer;
  std::unique_ptr<TFileManager> FFileManager;
  TUrlCatcher FCatcher;
  QTemporaryDir FScratch;
  QDBusConnection ServiceBus() const {
    return QDBusConnection::connectToBus(FAddress, QStringLiteral("test-desktop"));
  }
  void RegisterFileManager();
};

void TJobNotifierTest::initTestCase() {
  QVERIFY(FScratch.isValid());
  // A session bus of the test's own, before anything in this process looks for one.
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  QVERIFY2(!daemon.isEmpty(), "dbus-daemon (package dbus-daemon) is not installed");
  FBus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                      QStringLiteral("--print-address=1")});
  QVERIFY(FBus.waitForStarted());
  QVERIFY(FBus.waitForReadyRead(kReplyTimeoutMs));
  FAddress = QString::fromUtf8(FBus.readLine().trimmed());
  QVERIFY(!FAddress.isEmpty());
  qputenv("DBUS_SESSION_BUS_ADDRESS", FAddress.toUtf8());
  QVERIFY(QDBusConnection::sessionBus().isConnected());
  QVERIFY(ServiceBus().isConnected());
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &FCatcher, "Open");
}

void TJobNotifierTest::cleanupTestCase() {
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  QDBusConnection::disconnectFromBus(QStringLiteral("test-desktop"));
  FBus.kill();
  FBus.waitForFinished();
}

void TJobNotifierTest::init() {
  FCatcher.Opened.clear();
  FServer = std::make_unique<TNotificationServer>();
  QVERIFY(FServer->Register(ServiceBus()));
}

void TJobNotifierTest::cleanup() {
  QDBusConnection bus = ServiceBus();
  for (const char* name : {"org.freedesktop.Notifications", "org.freedesktop.FileManager1"})
    bus.unregisterService(QString::fromLatin1(name));
  bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
  FServer.reset();
  FFileManager.reset();
}

void TJobNotifierTest::RegisterFileManager() {
  FFileManager = std::make_unique<TFileManager>();
  QVERIFY(FFileManager->Register(ServiceBus()));
}

void TJobNotifierTest::WrittenPdfOffersOpenAndShowInFolder_data() {
  QTest::addColumn<QString>("answer");  // an action key, or "dismiss"
  QTest::addColumn<bool>("fileManager");
  QTest::addColumn<QString>("opened");          // the URL the desktop was asked to open
  QTest::addColumn<QStringList>("shownItems");  // what the file manager was asked to show
  const QString pdfUrl = QUrl::fromLocalFile(kPdf).toString();
  const QString folderUrl = QUrl::fromLocalFile(QStringLiteral("/data/My Scans")).toString();
  QTest::newRow("open") << "open" << true << pdfUrl << QStringList();
  QTest::newRow("a click on the notification opens")
      << "default" << true << pdfUrl << QStringList();
  QTest::newRow("show in folder") << "folder" << true << QString()
                                  << QStringList{QStringLiteral(
                                         "file:///data/My%20Scans/Brief%20M%C3%A4rz_OCR.pdf")};
  QTest::newRow("show in folder, no file manager")
      << "folder" << false << folderUrl << QStringList();
  QTest::newRow("dismissed") << "dismiss" << true << QString() << QStringList();
}

void TJobNotifierTest::WrittenPdfOffersOpenAndShowInFolder() {
  QFETCH(QString, answer);
  QFETCH(bool, fileManager);
  QFETCH(QString, opened);
  QFETCH(QStringList, shownItems);
  if (fileManager) RegisterFileManager();
  TJobNotifier notifier;
  int settled = 0;
  notifier.OnSettled = [&settled] { ++settled; };
  notifier.NotifyWritten(kPdf);
  QVERIFY(notifier.Pending());
  QTRY_COMPARE_WITH_TIMEOUT(FServer->Received.size(), 1, kReplyTimeoutMs);
  const TNotificationServer::TNotification& shown = FServer->Received.first();
  QCOMPARE(shown.Summary, QStringLiteral("Searchable PDF written: Brief März_OCR.pdf"));
  QCOMPARE(shown.Body, QStringLiteral("/data/My Scans"));
  QCOMPARE(shown.AppName, QStringLiteral("ZELVAN"));
  QCOMPARE(shown.AppIcon, QStringLiteral("zelvan"));
  QCOMPARE(shown.ReplacesId, 0u);
  QCOMPARE(shown.Actions,
           (QStringList{"default", "Open", "open", "Open PDF", "folder", "Show in folder"}));
  QCOMPARE(shown.Hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("zelvan"));
  QCOMPARE(shown.Hints.value(QStringLiteral("urgency")).toInt(), 1);
  // Shown, and waiting for an answer: the process has to stay for it.
  QTest::qWait(100);
  QVERIFY(notifier.Pending());
  QCOMPARE(settled, 0);

  // Another program's notification being answered changes nothing.
  FServer->Click(shown.Id + 100, QStringLiteral("open"));
  if (answer == QStringLiteral("dismiss"))
    FServer->Dismiss(shown.Id);
  else
    FServer->Click(shown.Id, answer);
  QTRY_COMPARE_WITH_TIMEOUT(settled, 1, kReplyTimeoutMs);
  QVERIFY(!notifier.Pending());
  QCOMPARE(FCatcher.Opened.size(), opened.isEmpty() ? 0 : 1);
  if (!opened.isEmpty()) QCOMPARE(FCatcher.Opened.first().toString(), opened);
  QCOMPARE(FFileManager ? FFileManager->Shown : QList<QStringList>(),
           shownItems.isEmpty() ? QList<QStringList>() : QList<QStringList>{shownItems});
}

void TJobNotifierTest::FailureCarriesItsTextWithoutActions() {
  TJobNotifier notifier;
  int settled = 0;
  notifier.OnSettled = [&settled] { ++settled; };
  notifier.NotifyFailed(kPdf, QStringLiteral("Image load error:1879048199 (No such file)"));
  QTRY_COMPARE_WITH_TIMEOUT(settled, 1, kReplyTimeoutMs);
  QVERIFY(!notifier.Pending());  // nothing to answer: the process need not stay
  QCOMPARE(FServer->Received.size(), 1);
  const TNotificationServer::TNotification& shown = FServer->Received.first();
  QCOMPARE(shown.Summary, QStringLiteral("No searchable PDF written: Brief März_OCR.pdf"));
  QCOMPARE(shown.Body, QStringLiteral("Image load error:1879048199 (No such file)"));
  QVERIFY(shown.Actions.isEmpty());
  QCOMPARE(shown.Hints.value(QStringLiteral("urgency")).toInt(), 2);
}

void TJobNotifierTest::WhatTheServiceOffersDecides_data() {
  QTest::addColumn<QStringList>("offered");
  QTest::addColumn<bool>("actions");
  QTest::addColumn<QString>("failureBody");
  QTest::addColumn<QString>("writtenBody");  // the folder
  QTest::newRow("no actions: none, nothing to wait for")
      << QStringList{QStringLiteral("body")} << false << QStringLiteral("a <b> & c")
      << QStringLiteral("/data/a <b> & c");
  QTest::newRow("markup: the text escaped")
      << QStringList{QStringLiteral("actions"), QStringLiteral("body"),
                     QStringLiteral("body-markup")}
      << true << QStringLiteral("a &lt;b&gt; &amp; c")
      << QStringLiteral("/data/a &lt;b&gt; &amp; c");
}

void TJobNotifierTest::WhatTheServiceOffersDecides() {
  QFETCH(QStringList, offered);
  QFETCH(bool, actions);
  QFETCH(QString, failureBody);
  QFETCH(QString, writtenBody);
  FServer->Offered = offered;
  TJobNotifier notifier;
  const QString pdf = QStringLiteral("/data/a <b> & c/x_OCR.pdf");
  notifier.NotifyFailed(pdf, QStringLiteral("a <b> & c"));
  QTRY_COMPARE_WITH_TIMEOUT(FServer->Received.size(), 1, kReplyTimeoutMs);
  notifier.NotifyWritten(pdf);
  QTRY_COMPARE_WITH_TIMEOUT(FServer->Received.size(), 2, kReplyTimeoutMs);
  QCOMPARE(FServer->Received.at(0).Body, failureBody);
  QCOMPARE(FServer->Received.at(1).Body, writtenBody);
  QCOMPARE(FServer->Received.at(1).Actions.isEmpty(), !actions);
  QTRY_COMPARE_WITH_TIMEOUT(notifier.Pending(), actions, kReplyTimeoutMs);
}

void TJobNotifierTest::WithoutAServiceNothingHappens() {
  cleanup();  // the bus, but no notification service on it
  TJobNotifier notifier;
  int settled = 0;
  notifier.OnSettled = [&settled] { ++settled; };
  notifier.NotifyWritten(kPdf);
  QTRY_COMPARE_WITH_TIMEOUT(settled, 1, kReplyTimeoutMs);
  QVERIFY(!notifier.Pending());
  QVERIFY(FCatcher.Opened.isEmpty());
  init();  // for cleanup()
}

void TJobNotifierTest::AnUnansweredNotificationIsLetGoAtTheLimit() {
  TJobNotifier notifier;
  notifier.SetAnswerLimitMs(300);
  int settled = 0;
  notifier.OnSettled = [&settled] { ++settled; };
  notifier.NotifyWritten(kPdf);
  QTRY_COMPARE_WITH_TIMEOUT(FServer->Received.size(), 1, kReplyTimeoutMs);
  QTRY_COMPARE_WITH_TIMEOUT(settled, 1, kReplyTimeoutMs);
  QVERIFY(!notifier.Pending());
  // A late answer does nothing.
  FServer->Click(FServer->Received.first().Id, QStringLiteral("open"));
  QTest::qWait(200);
  QVERIFY(FCatcher.Opened.isEmpty());
}

void TJobNotifierTest::ProgramNotifiesWhenItsJobEnds_data() {
  QTest::addColumn<bool>("written");
  QTest::newRow("written") << true;
  QTest::newRow("failed") << false;
}

void TJobNotifierTest::ProgramNotifiesWhenItsJobEnds() {
  QFETCH(bool, written);
  if (const std::string missing = zelvan::test::MissingLanguageData(); !missing.empty())
    QSKIP(missing.c_str());
  RegisterFileManager();
  const QString folder = FScratch.filePath(QStringLiteral("scans ") + QString::number(written));
  QVERIFY(QDir().mkpath(folder));
  const QString tiff = folder + QStringLiteral("/page.tif");
  const QString pdf = folder + QStringLiteral("/page_OCR.pdf");
  if (written) {
    // The intermediate TIFF of a one-page document, as the converter renders it.
    QProcess cli;
    cli.start(kCli,
              {QStringLiteral("--tiff"), tiff, QStringLiteral(ZELVAN_FIXTURE_DIR "/text_en.pdf")});
    QVERIFY(cli.waitForFinished(kJobTimeoutMs));
    QCOMPARE(cli.exitCode(), 0);
  }
  QProcess fendra;
  fendra.setProcessEnvironment(FendraEnvironment(folder));
  const auto stop = qScopeGuard([&fendra] {
    fendra.kill();
    fendra.waitForFinished();
  });
  fendra.start(kFendra, SplitArguments(QStringLiteral("fendra ") +
                                       FormatJobRequest({tiff, pdf, PeerToken(), 4711}))
                            .mid(1));
  QVERIFY(fendra.waitForStarted());
  QTRY_COMPARE_WITH_TIMEOUT(FServer->Received.size(), 1, kJobTimeoutMs);
  const TNotificationServer::TNotification shown = FServer->Received.first();
  if (written) {
    QCOMPARE(shown.Summary, QStringLiteral("Searchable PDF written: page_OCR.pdf"));
    QVERIFY(QFile::exists(pdf));
    // Its window has closed; the program stays for the answer, and ends when it is given.
    QTest::qWait(2500);
    QCOMPARE(fendra.state(), QProcess::Running);
    FServer->Click(shown.Id, QStringLiteral("folder"));
    QTRY_COMPARE_WITH_TIMEOUT(FFileManager->Shown.size(), 1, kReplyTimeoutMs);
    QCOMPARE(FFileManager->Shown.first(),
             QStringList{QUrl::fromLocalFile(pdf).toString(QUrl::FullyEncoded)});
  } else {
    QCOMPARE(shown.Summary, QStringLiteral("No searchable PDF written: page_OCR.pdf"));
    QVERIFY2(shown.Body.startsWith(QStringLiteral("Image load error:")), qPrintable(shown.Body));
    QVERIFY(shown.Actions.isEmpty());
  }
  QVERIFY(zelvan::test::HasEnded(fendra, kReplyTimeoutMs));
  QCOMPARE(fendra.exitStatus(), QProcess::NormalExit);
  QVERIFY2(fendra.exitCode() == 0, fendra.readAllStandardError().constData());
  QCOMPARE(FServer->Received.size(), 1);
}

void TJobNotifierTest::StoppedProgramPostsNothing() {
  // An engine that recognises until it is cancelled, below a copy of the program.
  const QString app = FScratch.filePath(QStringLiteral("stalling"));
  QVERIFY(QDir().mkpath(app + QStringLiteral("/bin")));
  QVERIFY(QFile::copy(kFendra, app + QStringLiteral("/fendra")));
  QVERIFY(QFile::setPermissions(app + QStringLiteral("/fendra"),
                                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  QVERIFY(QFile::copy(QStringLiteral(ZELVAN_STALLING_ENGINE_FOLDER "/bin/NSOCR.so"),
                      app + QStringLiteral("/bin/NSOCR.so")));
  const QString tiff = app + QStringLiteral("/page.tif");
  QFile file(tiff);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write("II*");
  file.close();
  QProcess fendra;
  fendra.setProcessEnvironment(FendraEnvironment(app));
  fendra.start(app + QStringLiteral("/fendra"),
               SplitArguments(QStringLiteral("fendra ") +
                              FormatJobRequest(
                                  {tiff, app + QStringLiteral("/page_OCR.pdf"), PeerToken(), 4711}))
                   .mid(1));
  QVERIFY(fendra.waitForStarted());
  // Its request socket is there once the program is up and handles a termination request.
  QTRY_VERIFY_WITH_TIMEOUT(
      QFile::exists(app + QStringLiteral("/runtime/fendra-%1").arg(fendra.processId())),
      kJobTimeoutMs);
  QTest::qWait(1500);  // the job runs
  QCOMPARE(fendra.state(), QProcess::Running);
  fendra.terminate();  // the window closes: the job is stopped
  QVERIFY(zelvan::test::HasEnded(fendra, kReplyTimeoutMs));
  QCOMPARE(fendra.exitCode(), 0);
  QTest::qWait(200);
  QVERIFY(FServer->Received.isEmpty());
}

QTEST_MAIN(TJobNotifierTest)
#include "JobNotifierTest.moc"
