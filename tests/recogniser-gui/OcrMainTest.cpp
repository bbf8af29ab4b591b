// The recogniser window TOcrMain with real widgets and a real event loop: job intake from the
// command line and from line-form requests (sent by a real child process over the window's
// socket), the job's messages, cancel, close, and the self-closing after the job.
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>

#include "FendraMain.h"
#include "JobRequest.h"
#include "OcrJob.h"

namespace {

const QString kIdleText = QStringLiteral("Starten Sie Zelvan.exe");
const QString kWorkingText = QStringLiteral("ich arbeite...");
constexpr int kCloseTimeoutMs = 15000;
// How long a job on its own thread may take to get where a check waits for it: Qt's default of
// 5 s leaves little room when the whole suite shares two cores with the OCR engine's tests.
constexpr int kJobTimeoutMs = 30000;

// What the jobs a window started were given, and a gate that holds a job in its middle.
struct TJobProbe {
  std::mutex Lock;
  int Runs = 0;
  QString TaskName, Source, Destination;
  std::atomic<bool> Released{false};
  std::atomic<bool> SawTermination{false};

  // A job shaped like the OCR job: 3 (true), 0 (destination), 2 (40), then it waits for the
  // gate or a termination request, sends its cancel notice when stopped, and ends with 3 (false).
  TOmniTaskBody GatedBody() {
    return [this](IOmniTask& task) {
      {
        std::lock_guard guard(Lock);
        ++Runs;
        TaskName = task.Name();
        Source = task.ParamByName(QStringLiteral("Source"));
        Destination = task.ParamByName(QStringLiteral("Destination"));
      }
      task.Send(rmButtonEnabled, true);
      task.Send(rmCaption, task.ParamByName(QStringLiteral("Destination")));
      task.Send(rmProgress, 40);
      while (!Released && !task.Terminated()) QThread::msleep(5);
      if (task.Terminated()) {
        SawTermination = true;
        task.Send(rmFailure, QStringLiteral("Anwender Abbruch"));
      }
      task.Send(rmButtonEnabled, false);
    };
  }
  int RunCount() {
    std::lock_guard guard(Lock);
    return Runs;
  }
};

// Counts the message boxes shown anywhere in the application and keeps the last one.
class TMessageBoxWatch : public QObject {
 public:
  TMessageBoxWatch() { qApp->installEventFilter(this); }
  ~TMessageBoxWatch() override { qApp->removeEventFilter(this); }
  int Shown = 0;
  QPointer<QMessageBox> Last;
  QString Text;
  QMessageBox::Icon Icon = QMessageBox::Information;
  QMessageBox::StandardButtons Buttons;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* box = qobject_cast<QMessageBox*>(watched)) {
        ++Shown;
        Last = box;
        Text = box->text();
        Icon = box->icon();
        Buttons = box->standardButtons();
      }
    return false;
  }
};

QStringList ArgumentsOf(const QString& request) {
  return SplitArguments(QStringLiteral("fendra ") + request).mid(1);
}

QString Request(const QString& source, const QString& dest, const QString& token) {
  return FormatJobRequest({source, dest, token, 4711});
}

template <class T>
T* Part(const QWidget& window, const char* name) {
  auto* part = window.findChild<T*>(QString::fromLatin1(name));
  if (part == nullptr) qFatal("no component %s", name);
  return part;
}

}  // namespace

class OcrMainTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void idleWindowWaitsAndCloses();
  void commandLineStartsJob_data();
  void commandLineStartsJob();
  void refusedCommandLineShowsNothing_data();
  void refusedCommandLineShowsNothing();
  void lineFormRequestStartsIdleWindow_data();
  void lineFormRequestStartsIdleWindow();
  void lineFormRequestToWorkingWindowIsDropped();
  void stopDuringRecognition_data();
  void stopDuringRecognition();
  void failureBoxDoesNotKeepWindowOpen();
  void windowEndStopsRunningJob();

 private:
  // Sends `text` to the window's socket from a child process; true once the window answered.
  bool SendRequest(const QString& serverName, const QString& text, int cbData = -1);
  QString NextServerName() {
    return QStringLiteral("fendra-test-%1-%2")
        .arg(QCoreApplication::applicationPid())
        .arg(++FServers);
  }
  int FServers = 0;
};

void OcrMainTest::initTestCase() {
  // Each case closes its own window; the test process must not quit with it.
  QApplication::setQuitOnLastWindowClosed(false);
}

bool OcrMainTest::SendRequest(const QString& serverName, const QString& text, int cbData) {
  QProcess sender;
  QSignalSpy finished(&sender, &QProcess::finished);
  QStringList arguments{serverName, text};
  if (cbData >= 0) arguments << QString::number(cbData);
  sender.start(QStringLiteral(ZELVAN_TEST_BINARY_DIR "/send_copydata"), arguments);
  if (!sender.waitForStarted(10000)) return false;
  // The window answers from this thread's event loop, so wait by running it.
  if (sender.state() != QProcess::NotRunning && !finished.wait(30000)) return false;
  return sender.exitStatus() == QProcess::NormalExit && sender.exitCode() == 0;
}

void OcrMainTest::idleWindowWaitsAndCloses() {
  TJobProbe probe;
  TOcrMain window({}, probe.GatedBody());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  QCOMPARE(window.windowTitle(), QStringLiteral("Kestrum Software OCR"));
  QCOMPARE(window.size(), QSize(273, 115));
  QCOMPARE(window.minimumSize(), window.maximumSize());
  QCOMPARE(Part<QLabel>(window, "DlgPanel")->geometry(), QRect(0, 0, 273, 74));
  QCOMPARE(Part<QLabel>(window, "DlgPanel")->text(), kIdleText);
  auto* bar = Part<QProgressBar>(window, "ProgressBar1");
  QCOMPARE(bar->geometry(), QRect(0, 57, 273, 17));
  QCOMPARE(bar->parentWidget()->objectName(), QStringLiteral("DlgPanel"));
  QCOMPARE(bar->minimum(), 0);
  QCOMPARE(bar->maximum(), 100);
  QCOMPARE(Part<QWidget>(window, "Panel2")->geometry(), QRect(0, 74, 273, 41));
  auto* button = Part<QPushButton>(window, "Button1");
  QCOMPARE(button->geometry(), QRect(99, 8, 75, 25));
  QCOMPARE(button->text(), QStringLiteral("Abbrechen"));
  QVERIFY(!button->isEnabled());

  // Nothing runs and nothing closes it: longer than the closing timer would take.
  QTest::qWait(1500);
  QVERIFY(window.isVisible());
  QVERIFY(!window.JobRunning());
  QCOMPARE(probe.RunCount(), 0);

  QVERIFY(window.close());
  QVERIFY(!window.isVisible());
}

void OcrMainTest::commandLineStartsJob_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("source");
  QTest::addColumn<QString>("destination");
  const QString token = PeerToken();

  QTest::newRow("quoted fields, blanks in paths")
      << ArgumentsOf(Request("/tmp/My Scans/a.tif", "/home/u/My Docs/a_OCR.pdf", token))
      << "/tmp/My Scans/a.tif"
      << "/home/u/My Docs/a_OCR.pdf";
  QTest::newRow("names in other case and order")
      << ArgumentsOf(
             QStringLiteral("pid=\"%1\" dest=\"/d/b_OCR.pdf\" SOURCE=\"/c/b.tif\"").arg(token))
      << "/c/b.tif"
      << "/d/b_OCR.pdf";
  QTest::newRow("equals sign in a folder name")
      << ArgumentsOf(Request("/c/x=1/c.tif", "/d/x=1/c_OCR.pdf", token)) << "/c/x=1/c.tif"
      << "/d/x=1/c_OCR.pdf";
  QTest::newRow("first of two same names counts")
      << ArgumentsOf(Request("/c/d.tif", "/d/d_OCR.pdf", token) +
                     QStringLiteral(" Source=/other.tif"))
      << "/c/d.tif"
      << "/d/d_OCR.pdf";
  QTest::newRow("no paths: the job gets empty values")
      << ArgumentsOf(QStringLiteral("PID=\"%1\"").arg(token)) << QString() << QString();
  QTest::newRow("empty arguments carry nothing and are skipped")
      << QStringList{"", "Source=/c/e.tif", "", "Dest=/d/e_OCR.pdf", "", "PID=" + token}
      << "/c/e.tif"
      << "/d/e_OCR.pdf";
}

void OcrMainTest::commandLineStartsJob() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, source);
  QFETCH(QString, destination);

  TJobProbe probe;
  TOcrMain window(RequestEntries(arguments), probe.GatedBody());
  QList<TJobEnd> ends;
  window.OnJobEnded = [&ends](const TJobEnd& end) { ends.append(end); };
  QVERIFY(!window.Refused());
  QVERIFY(window.JobRunning());  // running before the window is first shown
  window.show();
  auto* panel = Part<QLabel>(window, "DlgPanel");
  auto* bar = Part<QProgressBar>(window, "ProgressBar1");
  auto* button = Part<QPushButton>(window, "Button1");
  QCOMPARE(panel->text(), kWorkingText);

  // In the middle of the job: caption, progress and the cancel button follow its messages.
  QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 40, kJobTimeoutMs);
  QVERIFY(button->isEnabled());
  QCOMPARE(window.windowTitle(), destination);
  {
    std::lock_guard guard(probe.Lock);
    QCOMPARE(probe.Runs, 1);
    QCOMPARE(probe.TaskName, QStringLiteral("Tiff2PDFOCR"));
    QCOMPARE(probe.Source, source);
    QCOMPARE(probe.Destination, destination);
  }

  probe.Released = true;
  QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kCloseTimeoutMs);
  QVERIFY(!window.JobRunning());
  QCOMPARE(bar->value(), 0);
  QVERIFY(!button->isEnabled());
  QCOMPARE(panel->text(), kWorkingText);
  // The job's end was told once: written, at its destination.
  QCOMPARE(ends.size(), 1);
  QVERIFY(ends.first().Written);
  QCOMPARE(ends.first().Destination, destination);
  QVERIFY(ends.first().Failure.isEmpty());
}

void OcrMainTest::refusedCommandLineShowsNothing_data() {
  QTest::addColumn<QStringList>("arguments");
  const QString token = PeerToken();
  QString otherCase = token;
  otherCase[0] = otherCase[0].isUpper() ? otherCase[0].toLower() : otherCase[0].toUpper();

  QTest::newRow("token in other case") << ArgumentsOf(Request("/c/a.tif", "/d/a.pdf", otherCase));
  QTest::newRow("token unquoted") << ArgumentsOf(
      QStringLiteral("Source=\"/c/a.tif\" Dest=\"/d/a.pdf\" PID=%1 I=1").arg(token));
  QTest::newRow("no PID") << ArgumentsOf(QStringLiteral("Source=\"/c/a.tif\" Dest=\"/d/a.pdf\""));
  QTest::newRow("token one character short")
      << ArgumentsOf(Request("/c/a.tif", "/d/a.pdf", token.chopped(1)));
}

void OcrMainTest::refusedCommandLineShowsNothing() {
  QFETCH(QStringList, arguments);
  TJobProbe probe;
  TOcrMain window(RequestEntries(arguments), probe.GatedBody());
  QVERIFY(window.Refused());
  QVERIFY(!window.JobRunning());
  QCOMPARE(Part<QLabel>(window, "DlgPanel")->text(), kIdleText);
  QVERIFY(!Part<QPushButton>(window, "Button1")->isEnabled());
  QTest::qWait(50);  // the queued quit passes; no test event loop is the application's
  QCOMPARE(probe.RunCount(), 0);
}

void OcrMainTest::lineFormRequestStartsIdleWindow_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("cbData");  // -1: the text's size with its terminating zero
  QTest::addColumn<QString>("source");
  QTest::addColumn<QString>("destination");

  QTest::newRow("CR LF lines") << "Source=/c/My Scans/a.tif\r\nDest=/d/a_OCR.pdf\r\n"
                               << -1 << "/c/My Scans/a.tif"
                               << "/d/a_OCR.pdf";
  QTest::newRow("a wrong PID has no effect")
      << "PID=not the token\nSource=/c/a.tif\nDest=/d/a.pdf" << -1 << "/c/a.tif"
      << "/d/a.pdf";
  QTest::newRow("CR only, other case and order")
      << "dEST=/d/b.pdf\rsource=/c/b.tif" << -1 << "/c/b.tif"
      << "/d/b.pdf";
  QTest::newRow("cbData without the terminating zero loses the last character")
      << "Source=/c/a.tif\nDest=/d/a.pdf" << 2 * 29 << "/c/a.tif"
      << "/d/a.pd";
  QTest::newRow("cbData below 2 gives the empty text")
      << "Source=/c/a.tif" << 1 << QString() << QString();
  QTest::newRow("command-line manner on one line is one entry")
      << "Source=/c/a.tif Dest=/d/a.pdf" << -1 << "/c/a.tif Dest=/d/a.pdf" << QString();
  QTest::newRow("quotes are kept")
      << "Source=\"/c/a.tif\"\nDest=\"/d/a.pdf\"" << -1 << "\"/c/a.tif\""
      << "\"/d/a.pdf\"";
}

void OcrMainTest::lineFormRequestStartsIdleWindow() {
  QFETCH(QString, text);
  QFETCH(int, cbData);
  QFETCH(QString, source);
  QFETCH(QString, destination);

  TJobProbe probe;
  TOcrMain window({}, probe.GatedBody());
  const QString serverName = NextServerName();
  QVERIFY(window.ListenForRequests(serverName));
  window.showMinimized();

  QVERIFY(SendRequest(serverName, text, cbData));
  // Brought back and started: the status line is cleared and the job has its paths.
  QVERIFY(window.isVisible());
  QVERIFY(!window.isMinimized());
  QVERIFY(window.JobRunning());
  QCOMPARE(Part<QLabel>(window, "DlgPanel")->text(), QString());
  // The job's thread may not have begun yet.
  QTRY_COMPARE_WITH_TIMEOUT(probe.RunCount(), 1, kJobTimeoutMs);
  {
    std::lock_guard guard(probe.Lock);
    QCOMPARE(probe.Source, source);
    QCOMPARE(probe.Destination, destination);
  }
  probe.Released = true;
  QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kCloseTimeoutMs);
}

void OcrMainTest::lineFormRequestToWorkingWindowIsDropped() {
  TJobProbe probe;
  TOcrMain window(RequestEntries(ArgumentsOf(Request("/c/a.tif", "/d/a_OCR.pdf", PeerToken()))),
                  probe.GatedBody());
  const QString serverName = NextServerName();
  QVERIFY(window.ListenForRequests(serverName));
  window.show();
  auto* button = Part<QPushButton>(window, "Button1");
  auto* bar = Part<QProgressBar>(window, "ProgressBar1");
  QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 40, kJobTimeoutMs);
  QVERIFY(button->isEnabled());

  QVERIFY(SendRequest(serverName, QStringLiteral("Source=/c/other.tif\nDest=/d/other.pdf")));
  QCOMPARE(Part<QLabel>(window, "DlgPanel")->text(), QString());
  QVERIFY(!button->isEnabled());
  QCOMPARE(window.windowTitle(), QStringLiteral("/d/a_OCR.pdf"));
  QCOMPARE(bar->value(), 40);
  QVERIFY(window.JobRunning());
  {
    std::lock_guard guard(probe.Lock);
    QCOMPARE(probe.Runs, 1);
    QCOMPARE(probe.Source, QStringLiteral("/c/a.tif"));
    QCOMPARE(probe.Destination, QStringLiteral("/d/a_OCR.pdf"));
  }
  probe.Released = true;
  QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kCloseTimeoutMs);
  QCOMPARE(probe.RunCount(), 1);
}

void OcrMainTest::stopDuringRecognition_data() {
  QTest::addColumn<bool>("byButton");  // else by closing the window
  QTest::newRow("Abbrechen") << true;
  QTest::newRow("closing the window") << false;
}

// The real OCR job on an engine whose recognition runs until it is cancelled.
void OcrMainTest::stopDuringRecognition() {
  QFETCH(bool, byButton);
  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  const QString tiff = folder.filePath(QStringLiteral("scan.tif"));
  const QString pdf = folder.filePath(QStringLiteral("scan_OCR.pdf"));
  {
    QFile file(tiff);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("II*\0", 4);
  }
  const QString engineFolder = QStringLiteral(ZELVAN_STALLING_ENGINE_FOLDER);
  TMessageBoxWatch boxes;
  TOcrMain window(RequestEntries(ArgumentsOf(Request(tiff, pdf, PeerToken()))),
                  [engineFolder](IOmniTask& task) { Tiff2PDFOCRTaskBody(task, engineFolder); });
  int ends = 0;
  window.OnJobEnded = [&ends](const TJobEnd&) { ++ends; };
  window.show();
  auto* button = Part<QPushButton>(window, "Button1");
  // Progress has arrived: the job is polling the engine's recognition.
  QTRY_COMPARE_WITH_TIMEOUT(Part<QProgressBar>(window, "ProgressBar1")->value(), 33, kJobTimeoutMs);
  QVERIFY(button->isEnabled());

  if (byButton) {
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!window.JobRunning());  // the click returned only once the job had stopped
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kCloseTimeoutMs);
  } else {
    QVERIFY(window.close());
    QVERIFY(!window.JobRunning());
    QVERIFY(!window.isVisible());
  }
  QTest::qWait(50);
  QCOMPARE(boxes.Shown, 0);  // the cancel notice is dropped with the job's last messages
  QCOMPARE(ends, 0);         // a stopped job's end is not told
  QVERIFY(!QFile::exists(pdf));
  QVERIFY(QFile::exists(tiff));
}

// The real OCR job refusing an existing destination: its box is shown and goes with the window.
void OcrMainTest::failureBoxDoesNotKeepWindowOpen() {
  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  const QString tiff = folder.filePath(QStringLiteral("scan.tif"));
  const QString pdf = folder.filePath(QStringLiteral("scan_OCR.pdf"));
  for (const QString& name : {tiff, pdf}) {
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(name.toUtf8());
  }
  TMessageBoxWatch boxes;
  TOcrMain window(
      RequestEntries(ArgumentsOf(Request(tiff, pdf, PeerToken()))),
      [](IOmniTask& task) { Tiff2PDFOCRTaskBody(task, QStringLiteral("/nonexistent")); });
  QList<TJobEnd> ends;
  window.OnJobEnded = [&ends](const TJobEnd& end) { ends.append(end); };
  window.show();
  QTRY_COMPARE_WITH_TIMEOUT(boxes.Shown, 1, kJobTimeoutMs);
  QCOMPARE(boxes.Text, QStringLiteral("Die Datei existiert bereits"));
  QCOMPARE(boxes.Icon, QMessageBox::NoIcon);
  QCOMPARE(boxes.Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), kCloseTimeoutMs);
  QTRY_VERIFY_WITH_TIMEOUT(boxes.Last.isNull() || !boxes.Last->isVisible(), kJobTimeoutMs);
  QCOMPARE(boxes.Shown, 1);
  // The failure is told with its text, whatever became of the box.
  QCOMPARE(ends.size(), 1);
  QVERIFY(!ends.first().Written);
  QCOMPARE(ends.first().Destination, pdf);
  QCOMPARE(ends.first().Failure, QStringLiteral("Die Datei existiert bereits"));
  QFile existing(pdf);
  QVERIFY(existing.open(QIODevice::ReadOnly));
  QCOMPARE(existing.readAll(), pdf.toUtf8());
  QVERIFY(QFile::exists(tiff));
}

// What the program does when its message loop ends while a job runs.
void OcrMainTest::windowEndStopsRunningJob() {
  TJobProbe probe;
  {
    TOcrMain window(RequestEntries(ArgumentsOf(Request("/c/a.tif", "/d/a.pdf", PeerToken()))),
                    probe.GatedBody());
    QTRY_COMPARE_WITH_TIMEOUT(probe.RunCount(), 1, kJobTimeoutMs);
  }
  QVERIFY(probe.SawTermination);
}

QTEST_MAIN(OcrMainTest)
#include "OcrMainTest.moc"
