// TMainFm with real widgets, a real event loop, real conversion jobs on the test documents
// and a real child process standing in for the recogniser (it records its arguments).
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <vector>

#include "BuildConfig.h"
#include "ClientRoutines.h"
#include "ConversionJob.h"
#include "DropFileTarget.h"
#include "DropHelper.h"
#include "JobRequest.h"
#include "Main.h"
#include "PlainPdf.h"
#include "ReadBack.h"
#include "SingleInstance.h"

namespace {

constexpr int kJobTimeoutMs = 120000;

QString Fixture(const char* name) {
  return QStringLiteral(ZELVAN_FIXTURE_DIR "/") + QString::fromUtf8(name);
}

using zelvan::test::TiffPageCount;

// Receives the URLs the desktop would open.
class TUrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> Opened;
  Q_INVOKABLE void Open(const QUrl& url) { Opened.append(url); }
};

enum class TDropPlace { DropArea, DropAreaCorner, Button, StatusBar };

}  // namespace

Q_DECLARE_METATYPE(TDropPlace)

class TMainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init();
  void cleanup();

  void IdleLayout_data();
  void IdleLayout();
  void StartupLinesAreLoggedOnShow();
  void JobsRunEndToEnd();
  void Drops_data();
  void Drops();
  void NoDropWhileBusy();
  void OpenDialog_data();
  void OpenDialog();
  void RefusedBeforeRendering_data();
  void RefusedBeforeRendering();
  void LogTimeHasSecondsAndNoZone_data();
  void LogTimeHasSecondsAndNoZone();
  void RecogniserProgramFile_data();
  void RecogniserProgramFile();
  void MessageTable();
  void LauncherProgressFollowsBar();
  void MakerLinkOpensWebPage();
  void ClosingDuringJob();
  void FilesFromLaterStarts();

 private:
  template <class T>
  T* Find(const char* name) const {
    return FWindow->findChild<T*>(QString::fromUtf8(name));
  }
  bool IsIdle() const {
    return FWindow->GoButton->isVisible() && FWindow->DropFileTarget->Enabled() &&
           !FWindow->cxListBox->isVisible();
  }
  bool IsBusy() const {
    return !FWindow->GoButton->isVisible() && !FWindow->DropFileTarget->Enabled() &&
           FWindow->cxListBox->isVisible();
  }
  // Ready for the next file, with the log left in view (after a refusal or a failed job).
  bool IsReadyShowingLog() const {
    return FWindow->GoButton->isVisible() && FWindow->DropFileTarget->Enabled() &&
           FWindow->cxListBox->isVisible();
  }
  bool JobsEnded() const { return FWindow->OmniEventMonitor->MonitoredCount() == 0; }
  QStringList LogLines() const;
  QStringList RecordedArguments() const;
  QString CacheFolder() const { return FTempFolder + QStringLiteral("/ZELVANCache"); }
  void StartWatchingModalBoxes();

  QTemporaryDir FScratch;
  QString FTempFolder;
  QString FRecordFile;
  std::unique_ptr<TMainFm> FWindow;
  std::vector<TOmniMessage> FMessages;

  // Message boxes the window showed, closed with OK as soon as they appear.
  QTimer FBoxCloser;
  QStringList FBoxes;  // "<title>|<text>|<buttons>"

  QProcess FBus;  // a private session bus, when dbus-daemon is installed
};

void TMainWindowTest::initTestCase() {
  QVERIFY(FScratch.isValid());
  // A private temporary and cache folder, so the cache folder and its TIFFs are the test's own.
  FTempFolder = FScratch.filePath(QStringLiteral("tmp"));
  QVERIFY(QDir().mkpath(FTempFolder));
  qputenv("TMPDIR", QFile::encodeName(FTempFolder));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(FTempFolder));
  // The stand-in recogniser writes its arguments here (complete or not at all).
  FRecordFile = FScratch.filePath(QStringLiteral("recorded.txt"));
  qputenv("ZELVAN_RECORD_FILE", QFile::encodeName(FRecordFile));
  qputenv("ZELVAN_RECORD_TEMP",
          QFile::encodeName(FScratch.filePath(QStringLiteral("recorded.tmp"))));
  QVERIFY2(QFileInfo(QStringLiteral(ZELVAN_RECORD_ARGS)).isExecutable(), ZELVAN_RECORD_ARGS);
  QVERIFY(QFileInfo::exists(Fixture("multipage.pdf")));

  // Launcher progress goes to a bus of our own, never to the desktop's.
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (!daemon.isEmpty()) {
    FBus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
    if (FBus.waitForStarted() && FBus.waitForReadyRead(10000)) {
      const QByteArray address = FBus.readLine().trimmed();
      qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    }
  }
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") || FBus.state() != QProcess::Running)
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvan-test-bus");

  FBoxCloser.setInterval(20);
  connect(&FBoxCloser, &QTimer::timeout, this, [this] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    QStringList buttons;
    for (QAbstractButton* button : box->buttons()) buttons.append(button->text().remove(u'&'));
    FBoxes.append(box->windowTitle() + u'|' + box->text() + u'|' + buttons.join(u','));
    box->button(QMessageBox::Ok)->click();
  });
}

void TMainWindowTest::cleanupTestCase() {
  if (FBus.state() == QProcess::Running) {
    FBus.kill();
    FBus.waitForFinished();
  }
}

void TMainWindowTest::init() {
  FMessages.clear();
  FBoxes.clear();
  QFile::remove(FRecordFile);
  FWindow = std::make_unique<TMainFm>();
  FWindow->SetRecogniserPath(QStringLiteral(ZELVAN_RECORD_ARGS));
  // See every converter message in the order the window gets it.
  auto handler = FWindow->OmniEventMonitor->OnTaskMessage;
  FWindow->OmniEventMonitor->OnTaskMessage = [this, handler](const IOmniTaskControl& task,
                                                             const TOmniMessage& msg) {
    FMessages.push_back(msg);
    handler(task, msg);
  };
  FWindow->show();
  QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
  FBoxCloser.start();
}

void TMainWindowTest::cleanup() {
  FBoxCloser.stop();
  if (FWindow) QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  FWindow.reset();
}

QStringList TMainWindowTest::LogLines() const {
  QStringList lines;
  for (int row = 0; row < FWindow->cxListBox->count(); ++row)
    lines.append(FWindow->cxListBox->item(row)->text());
  return lines;
}

QStringList TMainWindowTest::RecordedArguments() const {
  QFile file(FRecordFile);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  // The stand-in adds its parent's id as a last line; the arguments come before it.
  if (!lines.isEmpty() && lines.last().startsWith(QStringLiteral("ppid="))) lines.removeLast();
  return lines;
}

// ---- layout -------------------------------------------------------------------------

void TMainWindowTest::IdleLayout_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QRect>("geometry");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("visible");

  QTest::newRow("drop area") << "Panel2" << QRect(0, 0, 394, 140)
                             << "You can drag the PDF file here" << true;
  QTest::newRow("log list") << "cxListBox" << QRect(0, 0, 394, 140) << QString() << false;
  QTest::newRow("button panel") << "Panel1" << QRect(0, 140, 394, 84) << QString() << true;
  QTest::newRow("button") << "GoButton" << QRect(5, 5, 384, 38) << "Convert PDF" << true;
  QTest::newRow("status label") << "StatusLabel" << QRect(5, 43, 384, 17) << "Status" << true;
  QTest::newRow("progress bar") << "ProgressBar" << QRect(5, 60, 384, 19) << QString() << true;
  QTest::newRow("status bar") << "dxStatusBar" << QRect(0, 224, 394, 21) << QString() << true;
}

void TMainWindowTest::IdleLayout() {
  QFETCH(QString, name);
  QFETCH(QRect, geometry);
  QFETCH(QString, text);
  QFETCH(bool, visible);

  QCOMPARE(FWindow->windowTitle(), QStringLiteral("Kestrums PDF OCR Freeware Konverter"));
  QCOMPARE(FWindow->size(), QSize(394, 245));
  QCOMPARE(FWindow->minimumSize(), FWindow->maximumSize());  // fixed size
  QVERIFY(!FWindow->windowIcon().isNull());

  auto* widget = Find<QWidget>(name.toUtf8().constData());
  QVERIFY2(widget != nullptr, qPrintable(name));
  QCOMPARE(widget->geometry(), geometry);
  QCOMPARE(widget->isVisible(), visible);
  if (!text.isEmpty()) QCOMPARE(widget->property("text").toString(), text);
}

void TMainWindowTest::StartupLinesAreLoggedOnShow() {
  // Logged while the list is still hidden: they head the list when a job shows it.
  QVERIFY(FWindow->cxListBox->isHidden());
  const QStringList lines = LogLines();
  QCOMPARE(lines.size(), 2);
  const QRegularExpression timeStamped(QStringLiteral("^(.+): (ZELVAN 3\\.0|Ready)$"));
  for (const QString& line : lines) {
    const QRegularExpressionMatch match = timeStamped.match(line);
    QVERIFY2(match.hasMatch(), qPrintable(line));
    QVERIFY2(QLocale::system().toTime(match.captured(1), QLocale::LongFormat).isValid() ||
                 QRegularExpression(QStringLiteral("^\\d{1,2}:\\d{2}:\\d{2}"))
                     .match(match.captured(1))
                     .hasMatch(),
             qPrintable(line));
  }
  QVERIFY(lines.at(0).endsWith(QStringLiteral(": ZELVAN 3.0")));
  QVERIFY(lines.at(1).endsWith(QStringLiteral(": Ready")));
  QCOMPARE(FWindow->cxListBox->currentRow(), 1);

  // The look the window asks for: Tahoma 11 px, 13 px on the drop area, the green bar.
  QCOMPARE(FWindow->font().pixelSize(), 11);
  QCOMPARE(FWindow->Panel2->font().pixelSize(), 13);
  QCOMPARE(FWindow->Panel2->alignment(), Qt::AlignCenter);
  QCOMPARE(FWindow->ProgressBar->palette().color(QPalette::Highlight), QColor(40, 211, 0));
  QCOMPARE(FWindow->ProgressBar->value(), 0);
  QCOMPARE(FWindow->GoButton->iconSize(), QSize(32, 32));
  QVERIFY(!FWindow->GoButton->icon().isNull());
  QVERIFY(FWindow->DropFileTarget->Enabled());
  QVERIFY(!FWindow->ScanTask());
}

// ---- a whole job ----------------------------------------------------------------------

void TMainWindowTest::JobsRunEndToEnd() {
  const QString source = Fixture("multipage.pdf");  // four pages
  const TDropOutcome outcome = DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2),
                                        {QUrl::fromLocalFile(source)}, Qt::CopyAction);
  QVERIFY(outcome.Entered);
  QVERIFY(outcome.Dropped);
  // Busy at once, with the job's task held.
  QVERIFY(IsBusy());
  QVERIFY(FWindow->ScanTask());
  QCOMPARE(FWindow->ScanTask()->Name(), QStringLiteral("PDF2Tiff"));

  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QVERIFY(IsIdle());
  QVERIFY(!FWindow->ScanTask());
  QCOMPARE(FWindow->ProgressBar->value(), 0);
  QCOMPARE(FWindow->ProgressBar->maximum(), 4);

  // Messages: 1 with the source first, 2 with the page count, pages 1..4 in order among
  // the 3s, and the request (4) last; nothing was reported as failed.
  QVERIFY(FMessages.size() >= 7);
  QCOMPARE(FMessages.front().MsgID, uint16_t{cmText});
  QCOMPARE(FMessages.front().MsgData.AsString(), source);
  QCOMPARE(FMessages.back().MsgID, uint16_t{cmJobRequest});
  int pageCounts = 0;
  int nextPage = 1;
  for (std::size_t i = 1; i + 1 < FMessages.size(); ++i) {
    const TOmniMessage& msg = FMessages[i];
    QVERIFY2(
        msg.MsgID == cmPageCount || msg.MsgID == cmPosition,
        qPrintable(
            QStringLiteral("unexpected message %1 %2").arg(msg.MsgID).arg(msg.MsgData.AsString())));
    if (msg.MsgID == cmPageCount) {
      ++pageCounts;
      QCOMPARE(msg.MsgData.AsInteger(), 4);
      QCOMPARE(nextPage, 1);
    } else if (msg.MsgData.AsInteger() == nextPage) {
      ++nextPage;
    }
  }
  QCOMPARE(pageCounts, 1);
  QCOMPARE(nextPage, 5);

  // The recogniser was started with exactly the request.
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(FRecordFile), kJobTimeoutMs);
  const QStringList arguments = RecordedArguments();
  QCOMPARE(arguments.size(), 4);
  const QRegularExpression tiffName(
      QStringLiteral(
          "^Source=(%1/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.tif)$")
          .arg(QRegularExpression::escape(CacheFolder())));
  const QRegularExpressionMatch tiff = tiffName.match(arguments.at(0));
  QVERIFY2(tiff.hasMatch(), qPrintable(arguments.at(0)));
  QCOMPARE(arguments.at(1), QStringLiteral("Dest=") + Fixture("multipage_OCR.pdf"));
  QCOMPARE(arguments.at(2), QStringLiteral("PID=") + PeerToken());
  QCOMPARE(arguments.at(3), QStringLiteral("I=%1").arg(::getpid()));
  // The intermediate TIFF holds every page.
  QCOMPARE(TiffPageCount(tiff.captured(1)), 4);

  // The log: the two start-up lines, then the job's line.
  QStringList lines = LogLines();
  QCOMPARE(lines.size(), 3);
  QVERIFY(lines.at(2).endsWith(QStringLiteral(": ") + source));

  // A second job: earlier lines stay, a new TIFF name in the same cache folder.
  FMessages.clear();
  QFile::remove(FRecordFile);
  const QString second = Fixture("bilevel.pdf");
  QVERIFY(DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2), {QUrl::fromLocalFile(second)})
              .Dropped);
  QVERIFY(IsBusy());
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QVERIFY(IsIdle());
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(FRecordFile), kJobTimeoutMs);
  const QStringList again = RecordedArguments();
  QCOMPARE(again.size(), 4);
  QVERIFY(again.at(0) != arguments.at(0));
  QVERIFY(tiffName.match(again.at(0)).hasMatch());
  QCOMPARE(again.at(3), arguments.at(3));  // the same converter process
  lines = LogLines();
  QCOMPARE(lines.size(), 4);
  QVERIFY(lines.at(2).endsWith(QStringLiteral(": ") + source));
  QVERIFY(lines.at(3).endsWith(QStringLiteral(": ") + second));
  QCOMPARE(FWindow->cxListBox->currentRow(), 3);
  // Each line is 16 pixels high.
  QCOMPARE(FWindow->cxListBox->visualItemRect(FWindow->cxListBox->item(0)).height(), 16);
}

// ---- drag and drop ----------------------------------------------------------------------

void TMainWindowTest::Drops_data() {
  QTest::addColumn<QList<QUrl>>("urls");
  QTest::addColumn<TDropPlace>("place");
  QTest::addColumn<int>("possible");  // Qt::DropActions
  QTest::addColumn<int>("modifiers");
  QTest::addColumn<bool>("accepted");
  QTest::addColumn<int>("action");      // reported back to the source
  QTest::addColumn<QString>("source");  // the job's PDF, empty when no job starts
  QTest::addColumn<bool>("failureLogged");

  const QUrl multipage = QUrl::fromLocalFile(Fixture("multipage.pdf"));
  const QUrl bilevel = QUrl::fromLocalFile(Fixture("bilevel.pdf"));
  const QUrl text = QUrl::fromLocalFile(Fixture("text.pdf"));
  const int all = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
  const int none = Qt::NoModifier;

  QTest::newRow("several files: the first is taken")
      << QList<QUrl>{bilevel, multipage} << TDropPlace::DropArea << all << none << true
      << int(Qt::CopyAction) << Fixture("bilevel.pdf") << false;
  QTest::newRow("move proposed: answered as copy")
      << QList<QUrl>{bilevel} << TDropPlace::DropAreaCorner << all << int(Qt::ShiftModifier) << true
      << int(Qt::CopyAction) << Fixture("bilevel.pdf") << false;
  QTest::newRow("move only: answered with no action")
      << QList<QUrl>{bilevel} << TDropPlace::DropArea << int(Qt::MoveAction) << none << true
      << int(Qt::IgnoreAction) << Fixture("bilevel.pdf") << false;
  QTest::newRow("link: kept") << QList<QUrl>{bilevel} << TDropPlace::DropArea << int(Qt::LinkAction)
                              << none << true << int(Qt::LinkAction) << Fixture("bilevel.pdf")
                              << false;
  QTest::newRow("not a PDF: goes through, its reason logged")
      << QList<QUrl>{text} << TDropPlace::DropArea << all << none << true << int(Qt::CopyAction)
      << Fixture("text.pdf") << true;
  QTest::newRow("no pages: goes through, No Images logged")
      << QList<QUrl>{QUrl::fromLocalFile(Fixture("zeropages.pdf"))} << TDropPlace::DropArea << all
      << none << true << int(Qt::CopyAction) << Fixture("zeropages.pdf") << true;
  QTest::newRow("on the button: refused")
      << QList<QUrl>{bilevel} << TDropPlace::Button << all << none << false << int(Qt::IgnoreAction)
      << QString() << false;
  QTest::newRow("on the status bar: refused")
      << QList<QUrl>{bilevel} << TDropPlace::StatusBar << all << none << false
      << int(Qt::IgnoreAction) << QString() << false;
  QTest::newRow("web address: refused")
      << QList<QUrl>{QUrl(QStringLiteral("https://www.example.com/a.pdf"))} << TDropPlace::DropArea
      << all << none << false << int(Qt::IgnoreAction) << QString() << false;
}

void TMainWindowTest::Drops() {
  QFETCH(QList<QUrl>, urls);
  QFETCH(TDropPlace, place);
  QFETCH(int, possible);
  QFETCH(int, modifiers);
  QFETCH(bool, accepted);
  QFETCH(int, action);
  QFETCH(QString, source);
  QFETCH(bool, failureLogged);

  QPoint point;
  switch (place) {
    case TDropPlace::DropArea:
      point = CentreInWindow(FWindow->Panel2);
      break;
    case TDropPlace::DropAreaCorner:
      point = QPoint(2, 2);
      break;
    case TDropPlace::Button:
      point = CentreInWindow(FWindow->GoButton);
      break;
    case TDropPlace::StatusBar:
      point = CentreInWindow(FWindow->dxStatusBar);
      break;
  }
  const TDropOutcome outcome = DropUrls(FWindow.get(), point, urls, Qt::DropActions(possible),
                                        Qt::KeyboardModifiers(modifiers));
  QCOMPARE(outcome.Entered, accepted);
  QCOMPARE(outcome.Dropped, accepted);
  if (accepted) QCOMPARE(int(outcome.Action), action);

  if (source.isEmpty()) {
    QVERIFY(IsIdle());
    QVERIFY(!FWindow->ScanTask());
    QCOMPARE(FWindow->OmniEventMonitor->MonitoredCount(), std::size_t{0});
    return;
  }
  QVERIFY(IsBusy());
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QVERIFY(!FMessages.empty());
  QCOMPARE(FMessages.front().MsgID, uint16_t{cmText});
  QCOMPARE(FMessages.front().MsgData.AsString(), source);
  if (failureLogged) {
    // A failed job hands nothing to the recogniser: no request, the window ready for the
    // next file with the reason left in view.
    QVERIFY(FMessages.back().MsgID != uint16_t{cmJobRequest});
    QVERIFY(IsReadyShowingLog());
    QVERIFY(!QFileInfo::exists(FRecordFile));
  } else {
    QCOMPARE(FMessages.back().MsgID, uint16_t{cmJobRequest});
    QVERIFY(IsIdle());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(FRecordFile), kJobTimeoutMs);
  }

  // Never left as a busy indicator, whatever the page count was.
  QVERIFY(FWindow->ProgressBar->maximum() > FWindow->ProgressBar->minimum());
  QCOMPARE(FWindow->ProgressBar->value(), 0);

  const QStringList lines = LogLines();
  if (failureLogged) {
    // One reason follows the source line, and nothing after it.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(2).endsWith(QStringLiteral(": ") + source));
    const QString reason = source.endsWith(QStringLiteral("zeropages.pdf"))
                               ? QStringLiteral(": No Images (the PDF has no pages)")
                               : QStringLiteral(": Not a PDF file (no objects found)");
    QVERIFY2(lines.at(3).endsWith(reason), qPrintable(lines.at(3)));
  } else {
    QCOMPARE(lines.size(), 3);
  }
}

void TMainWindowTest::NoDropWhileBusy() {
  const QUrl pdf = QUrl::fromLocalFile(Fixture("multipage.pdf"));
  QVERIFY(DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2), {pdf}).Dropped);
  QVERIFY(IsBusy());
  const IOmniTaskControl job = FWindow->ScanTask();
  // The log list now covers the drop area; neither it nor the area takes a drop.
  const TDropOutcome onList = DropUrls(FWindow.get(), CentreInWindow(FWindow->cxListBox), {pdf});
  QVERIFY(!onList.Entered);
  QVERIFY(!DropUrls(FWindow.get(), QPoint(1, 1), {pdf}).Entered);
  QCOMPARE(FWindow->ScanTask(), job);
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QVERIFY(IsIdle());
}

// ---- the Open dialog -----------------------------------------------------------------------

void TMainWindowTest::OpenDialog_data() {
  QTest::addColumn<QString>("chosen");  // empty: the dialog is cancelled
  QTest::newRow("file confirmed") << Fixture("bilevel.pdf");
  QTest::newRow("cancelled") << QString();
}

void TMainWindowTest::OpenDialog() {
  QFETCH(QString, chosen);
  QStringList seenFilters;
  QFileDialog::FileMode seenMode = QFileDialog::AnyFile;
  QString seenSuffix;
  bool answered = false;
  QTimer answer;
  answer.setInterval(20);
  connect(&answer, &QTimer::timeout, this, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || answered) return;
    answered = true;
    seenFilters = dialog->nameFilters();
    seenMode = dialog->fileMode();
    seenSuffix = dialog->defaultSuffix();
    if (chosen.isEmpty()) {
      dialog->reject();
    } else {
      dialog->selectFile(chosen);
      static_cast<QDialog*>(dialog)->accept();  // the file dialog's own check runs too
    }
  });
  answer.start();
  QTest::mouseClick(FWindow->GoButton, Qt::LeftButton);  // returns once the dialog is closed
  answer.stop();

  QVERIFY(answered);
  QCOMPARE(seenFilters.size(), 2);
  QCOMPARE(seenFilters.first(), QStringLiteral("PDF (*.pdf)"));
  const QString images = seenFilters.last();
  QVERIFY2(images.startsWith(QStringLiteral("Images (")) && images.endsWith(u')'),
           qPrintable(images));
  const QStringList patterns = images.mid(8).chopped(1).split(u' ');
  for (const char* image : {"*.png", "*.jpg", "*.jpeg", "*.tif", "*.tiff", "*.JPG"})
    QVERIFY2(patterns.contains(QString::fromLatin1(image)), qPrintable(images));
  QCOMPARE(seenMode, QFileDialog::ExistingFile);
  QCOMPARE(seenSuffix, QStringLiteral("pdf"));
  if (chosen.isEmpty()) {
    QVERIFY(IsIdle());
    QVERIFY(!FWindow->ScanTask());
    QCOMPARE(LogLines().size(), 2);
    return;
  }
  // The job starts once the click's handling has unwound, not inside the dialog's close.
  QVERIFY(IsIdle());
  QVERIFY(!FWindow->ScanTask());
  QTRY_VERIFY_WITH_TIMEOUT(!FMessages.empty(), kJobTimeoutMs);
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QVERIFY(IsIdle());
  QCOMPARE(FMessages.front().MsgData.AsString(), chosen);
  QCOMPARE(FMessages.back().MsgID, uint16_t{cmJobRequest});
}

// ---- checks before a job ---------------------------------------------------------------------

void TMainWindowTest::RefusedBeforeRendering_data() {
  QTest::addColumn<QString>("kind");
  // The refusal; <src>, <name> (the source's file name, the line above shows its path),
  // <dest>, <cache> filled in.
  QTest::addColumn<QString>("line");
  QTest::newRow("a pipe") << "fifo"
                          << "<name> is a pipe, not a file; only files can be converted";
  QTest::newRow("a link to a device")
      << "device"
      << "<name> is a device, not a file; only files can be converted";
  QTest::newRow("missing") << "missing"
                           << "Cannot read <name>: No such file or directory";
  QTest::newRow("a double quote in the name")
      << "quote"
      << "The file name <src> holds a double quote (\"), which cannot be passed on to the "
         "recogniser; please rename it";
  QTest::newRow("a searchable PDF of ours")
      << "ours"
      << "<name> is already a searchable PDF made by ZELVAN; it is not converted again";
  QTest::newRow("output exists") << "exists" << "Die Datei existiert bereits: <dest>";
  QTest::newRow("output is a link to nowhere") << "dangling" << "Die Datei existiert bereits: <dest>";
  QTest::newRow("output name too long")
      << "long"
      << "Cannot write <dest>: the name is 259 bytes long, longer than the 255 bytes the "
         "file system allows";
  QTest::newRow("cache folder is a file")
      << "cachefile"
      << "Cannot use the cache folder <cache>: it is not a folder";
  QTest::newRow("cache folder with a double quote")
      << "cachequote"
      << "The cache folder <cache> holds a double quote (\"), which cannot be passed on to the "
         "recogniser; please rename it";
}

void TMainWindowTest::RefusedBeforeRendering() {
  QFETCH(QString, kind);
  QFETCH(QString, line);
  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  QString source = folder.filePath(QStringLiteral("scan.pdf"));
  if (kind == QStringLiteral("quote"))
    source = folder.filePath(QStringLiteral("a\" PID=\"x\" b.pdf"));
  if (kind == QStringLiteral("long"))
    source = folder.filePath(QString(251, u'n') + QStringLiteral(".pdf"));
  const QString destination = AddFileNameSuffix(source, QStringLiteral("_OCR"));
  if (kind == QStringLiteral("fifo")) {
    QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
  } else if (kind == QStringLiteral("device")) {
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), source));
  } else if (kind == QStringLiteral("ours")) {
    QVERIFY(QFile::copy(Fixture("ours_producer.pdf"), source));
  } else if (kind != QStringLiteral("missing")) {
    QVERIFY(QFile::copy(Fixture("bilevel.pdf"), source));
  }
  if (kind == QStringLiteral("exists")) QVERIFY(QFile::copy(Fixture("bilevel.pdf"), destination));
  if (kind == QStringLiteral("dangling"))
    QVERIFY(QFile::link(folder.filePath(QStringLiteral("gone")), destination));

  // The cache folder of this case, when it is the one at fault.
  QString cacheHome = FTempFolder;
  if (kind == QStringLiteral("cachefile")) {
    cacheHome = folder.filePath(QStringLiteral("cache"));
    QVERIFY(QDir().mkpath(cacheHome));
    QFile file(cacheHome + QStringLiteral("/ZELVANCache"));
    QVERIFY(file.open(QIODevice::WriteOnly));
  } else if (kind == QStringLiteral("cachequote")) {
    cacheHome = folder.filePath(QStringLiteral("ca\"che"));
  }
  qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome));
  const QString cache = cacheHome + QStringLiteral("/ZELVANCache");
  line.replace(QStringLiteral("<src>"), source)
      .replace(QStringLiteral("<name>"), QFileInfo(source).fileName())
      .replace(QStringLiteral("<dest>"), destination)
      .replace(QStringLiteral("<cache>"), cache);

  const bool dropped =
      DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2), {QUrl::fromLocalFile(source)})
          .Dropped;
  qputenv("XDG_CACHE_HOME", QFile::encodeName(FTempFolder));
  QVERIFY(dropped);

  // No job: the source first, then why, in view; the window takes the next file.
  QVERIFY(!FWindow->ScanTask());
  QCOMPARE(FWindow->OmniEventMonitor->MonitoredCount(), std::size_t{0});
  QVERIFY(IsReadyShowingLog());
  const QStringList lines = LogLines();
  QCOMPARE(lines.size(), 4);
  QVERIFY2(lines.at(2).endsWith(QStringLiteral(": ") + source), qPrintable(lines.at(2)));
  QVERIFY2(lines.at(3).endsWith(QStringLiteral(": ") + line), qPrintable(lines.at(3)));
  QCOMPARE(FWindow->cxListBox->item(3)->toolTip(), line);  // whole, however the line is shortened
  QCOMPARE(FWindow->cxListBox->currentRow(), 3);
  if (kind == QStringLiteral("exists"))
    QCOMPARE(QFileInfo(destination).size(), QFileInfo(source).size());

  // A later file goes through as usual.
  QVERIFY(DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2),
                   {QUrl::fromLocalFile(Fixture("bilevel.pdf"))})
              .Dropped);
  QVERIFY(IsBusy());
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QCOMPARE(FMessages.back().MsgID, uint16_t{cmJobRequest});
  QVERIFY(IsIdle());
}

void TMainWindowTest::LogTimeHasSecondsAndNoZone_data() {
  QTest::addColumn<QString>("locale");
  QTest::newRow("en_US") << "en_US";
  QTest::newRow("de_DE") << "de_DE";
  QTest::newRow("en_GB") << "en_GB";
  QTest::newRow("fr_FR") << "fr_FR";
  QTest::newRow("C") << "C";
}

void TMainWindowTest::LogTimeHasSecondsAndNoZone() {
  QFETCH(QString, locale);
  const QLocale chosen(locale);
  const QString format = LogTimeFormat(chosen);
  // The locale's own long format carries the zone; ours keeps everything but that.
  QVERIFY2(chosen.timeFormat(QLocale::LongFormat).contains(u't'),
           qPrintable(chosen.timeFormat(QLocale::LongFormat)));
  QVERIFY2(!format.contains(u't'), qPrintable(format));
  QVERIFY2(format.contains(QStringLiteral("ss")), qPrintable(format));
  QCOMPARE(format, format.trimmed());
  QVERIFY2(!format.contains(QStringLiteral("  ")), qPrintable(format));
  const QString text = chosen.toString(QTime(14, 3, 12), format);
  QVERIFY2(text.contains(QStringLiteral("03:12")) || text.contains(QStringLiteral("3:12")),
           qPrintable(text));
  QVERIFY2(!text.contains(QStringLiteral("UTC")) && !text.contains(QStringLiteral("GMT")),
           qPrintable(text));
  // The window's own lines: no zone after the seconds.
  for (const QString& logLine : LogLines())
    QVERIFY2(!logLine.contains(QStringLiteral(" UTC")) && !logLine.contains(QStringLiteral("GMT")),
             qPrintable(logLine));
}

// ---- starting the recogniser -------------------------------------------------------------

void TMainWindowTest::RecogniserProgramFile_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<bool>("started");
  QTest::newRow("program file") << "file" << true;
  QTest::newRow("link to the program file") << "link" << true;
  QTest::newRow("missing") << "missing" << false;
  QTest::newRow("a folder of that name") << "folder" << false;
  QTest::newRow("link without target") << "dangling" << false;
  QTest::newRow("a file that cannot be run") << "plain" << false;
}

void TMainWindowTest::RecogniserProgramFile() {
  QFETCH(QString, kind);
  QFETCH(bool, started);

  QTemporaryDir folder;
  QVERIFY(folder.isValid());
  const QString path = folder.filePath(QStringLiteral("fendra"));
  if (kind == QStringLiteral("file")) {
    QVERIFY(QFile::copy(QStringLiteral(ZELVAN_RECORD_ARGS), path));
  } else if (kind == QStringLiteral("link")) {
    QVERIFY(QFile::link(QStringLiteral(ZELVAN_RECORD_ARGS), path));
  } else if (kind == QStringLiteral("folder")) {
    QVERIFY(QDir().mkpath(path));
  } else if (kind == QStringLiteral("dangling")) {
    QVERIFY(QFile::link(folder.filePath(QStringLiteral("gone")), path));
  } else if (kind == QStringLiteral("plain")) {
    // The real program without its execute permission (mode 0644).
    QVERIFY(QFile::copy(QStringLiteral(ZELVAN_RECORD_ARGS), path));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0644), 0);
  }
  FWindow->SetRecogniserPath(path);

  QVERIFY(DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2),
                   {QUrl::fromLocalFile(Fixture("bilevel.pdf"))})
              .Dropped);
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QCOMPARE(FMessages.back().MsgID, uint16_t{cmJobRequest});
  QCOMPARE(FWindow->ProgressBar->value(), 0);
  QVERIFY(!FWindow->ScanTask());

  if (started) {
    QVERIFY(FBoxes.isEmpty());
    QVERIFY(IsIdle());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(FRecordFile), kJobTimeoutMs);
    QCOMPARE(RecordedArguments().size(), 4);
    return;
  }
  QCOMPARE(FBoxes, QStringList{QStringLiteral("ZELVAN Konverter|File not exists Fendra.exe|OK")});
  // Busy for good: the log stays, no further job can be started.
  QVERIFY(IsBusy());
  QVERIFY(!DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2),
                    {QUrl::fromLocalFile(Fixture("bilevel.pdf"))})
               .Entered);
  QVERIFY(!QFileInfo::exists(FRecordFile));
}

// ---- the window's reactions to each message id ---------------------------------------------

void TMainWindowTest::MessageTable() {
  QSignalSpy positions(FWindow->ProgressBar, &QProgressBar::valueChanged);
  std::vector<int> maximums;
  // A task of our own on the window's monitor sends what no real job would combine.
  CreateTask(
      [](IOmniTask& task) {
        task.Send(0, QStringLiteral("zero"));
        task.Send(1, QStringLiteral("one"));
        task.Send(2, 7);
        task.Send(3, 3);
        task.Send(9, QStringLiteral("nine"));
        task.Send(3, 99);  // beyond the maximum: the bar is full
        task.Send(2, 0);   // an empty document: an empty bar, not a busy indicator
      },
      QStringLiteral("Messages"))
      ->MonitorWith(*FWindow->OmniEventMonitor)
      ->Run();
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);

  QCOMPARE(FMessages.size(), std::size_t{7});
  const QStringList lines = LogLines();
  QCOMPARE(lines.size(), 4);
  QVERIFY(lines.at(2).endsWith(QStringLiteral(": zero")));
  QVERIFY(lines.at(3).endsWith(QStringLiteral(": one")));
  QCOMPARE(FWindow->cxListBox->currentRow(), 3);
  QList<int> values;
  for (const QList<QVariant>& signal : positions) values.append(signal.at(0).toInt());
  QCOMPARE(values, (QList<int>{3, 7, 0}));  // the end notice resets the bar
  QVERIFY(FWindow->ProgressBar->maximum() > FWindow->ProgressBar->minimum());
  // No message 4: the window's state is untouched.
  QVERIFY(IsIdle());
  QVERIFY(FBoxes.isEmpty());
}

// ---- the launcher entry ------------------------------------------------------------------------

void TMainWindowTest::LauncherProgressFollowsBar() {
  if (FBus.state() != QProcess::Running) QSKIP("dbus-daemon is not installed");
  const QString monitorProgram = QStandardPaths::findExecutable(QStringLiteral("dbus-monitor"));
  if (monitorProgram.isEmpty()) QSKIP("dbus-monitor is not installed");

  QProcess monitor;
  monitor.start(monitorProgram,
                {QStringLiteral("--address"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                 QStringLiteral("type='signal',interface='com.canonical.Unity.LauncherEntry'")});
  QVERIFY(monitor.waitForStarted());
  // dbus-monitor reports its own connection first; after that it sees every match.
  QByteArray output;
  QTRY_VERIFY_WITH_TIMEOUT((output += monitor.readAllStandardOutput()).contains("NameLost"), 20000);

  CreateTask(
      [](IOmniTask& task) {
        task.Send(2, 4);
        task.Send(3, 1);
        task.Send(3, 2);
        task.Send(3, 4);
      },
      QStringLiteral("Progress"))
      ->MonitorWith(*FWindow->OmniEventMonitor)
      ->Run();
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);

  // Four updates: 1/4, 2/4, 4/4 shown, then hidden at 0 by the end notice.
  const QRegularExpression update(QStringLiteral(
      "member=Update\\s+string \"application://zelvan.desktop\"\\s+array \\[\\s+dict entry\\(\\s+"
      "string \"progress\"\\s+variant\\s+double ([0-9.]+)\\s+\\)\\s+dict entry\\(\\s+"
      "string \"progress-visible\"\\s+variant\\s+boolean (true|false)"));
  QStringList seen;
  QTRY_VERIFY_WITH_TIMEOUT(
      [&] {
        output += monitor.readAllStandardOutput();
        seen.clear();
        for (auto it = update.globalMatch(QString::fromUtf8(output)); it.hasNext();) {
          const QRegularExpressionMatch match = it.next();
          seen.append(QString::number(match.captured(1).toDouble()) + u' ' + match.captured(2));
        }
        return seen.size() >= 4;
      }(),
      20000);
  monitor.kill();
  monitor.waitForFinished();
  QCOMPARE(seen, (QStringList{"0.25 true", "0.5 true", "1 true", "0 false"}));
}

// ---- the maker's web address
// ---------------------------------------------------------------------

void TMainWindowTest::MakerLinkOpensWebPage() {
  const QUrl page(QString::fromUtf16(ZELVAN_MAKER_URL));
  auto* panel = Find<QLabel>("dxStatusBarPanels1");
  QVERIFY(panel != nullptr);
  QCOMPARE(panel->text(), page.host());
  QVERIFY(panel->font().underline());
  QVERIFY(panel->alignment() & Qt::AlignRight);
  QCOMPARE(Find<QLabel>("dxStatusBarPanels0")->text(), QStringLiteral("ZELVAN 3.0"));
  QCOMPARE(Find<QLabel>("dxStatusBarPanels0")->width(), 100);

  TUrlCatcher catcher;
  QDesktopServices::setUrlHandler(page.scheme(), &catcher, "Open");
  QTest::mouseClick(panel, Qt::LeftButton);
  QDesktopServices::unsetUrlHandler(page.scheme());
  QCOMPARE(catcher.Opened, QList<QUrl>{page});
}

// ---- closing ----------------------------------------------------------------------------------

void TMainWindowTest::ClosingDuringJob() {
  // Closing stops a job that is still rendering a page (one that would take MuPDF minutes):
  // the window's end does not wait for the document, no TIFF is left in the cache folder,
  // and no recogniser is started. The job's messages must never reach widgets that are
  // gone (the sanitizers watch this).
  const QString heavy = FScratch.filePath(QStringLiteral("heavy.pdf"));
  QVERIFY(zelvan::fixtures::ManyStrokes(400000).Write(heavy.toStdString()));
  const auto cacheFiles = [this] {
    return QDir(CacheFolder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
  };
  const QStringList before = cacheFiles();  // the TIFFs of earlier jobs
  QVERIFY(DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2), {QUrl::fromLocalFile(heavy)})
              .Dropped);
  QVERIFY(IsBusy());
  // Rendering has begun once the page count is in.
  QTRY_VERIFY_WITH_TIMEOUT(
      std::any_of(FMessages.begin(), FMessages.end(),
                  [](const TOmniMessage& m) { return m.MsgID == cmPageCount; }),
      kJobTimeoutMs);
  QVERIFY(FWindow->close());
  FWindow.reset();
  QCoreApplication::processEvents();
  QVERIFY(!QFileInfo::exists(FRecordFile));
  QVERIFY(std::none_of(FMessages.begin(), FMessages.end(),
                       [](const TOmniMessage& m) { return m.MsgID == cmJobRequest; }));
  QCOMPARE(cacheFiles(), before);
}

void TMainWindowTest::FilesFromLaterStarts() {
  // This window answers later starts, in a runtime folder of the test's own: a later start of
  // the real program finds this window and no other.
  const QString runtime = FScratch.filePath(QStringLiteral("runtime"));
  QVERIFY(QDir().mkpath(runtime));
  QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  TSingleInstance instance;
  AnswerLaterStarts(instance, *FWindow);
  QVERIFY(instance.Listen());
  const auto laterStart = [](const QString& file) {
    QProcess program;
    program.start(QStringLiteral(ZELVAN_PROGRAM), {file});
    return program.waitForFinished(kJobTimeoutMs) && program.exitStatus() == QProcess::NormalExit &&
           program.exitCode() == 0;
  };

  // The job's messages and its end are held back, so the window stays busy while the later
  // start comes.
  bool holding = true;
  std::vector<std::function<void()>> held;
  const auto onMessage = FWindow->OmniEventMonitor->OnTaskMessage;
  const auto onEnd = FWindow->OmniEventMonitor->OnTaskTerminated;
  FWindow->OmniEventMonitor->OnTaskMessage = [&](const IOmniTaskControl& task,
                                                 const TOmniMessage& msg) {
    if (!holding) return onMessage(task, msg);
    held.push_back([onMessage, task, msg] { onMessage(task, msg); });
  };
  FWindow->OmniEventMonitor->OnTaskTerminated = [&](const IOmniTaskControl& task) {
    if (!holding) return onEnd(task);
    held.push_back([onEnd, task] { onEnd(task); });
  };

  const QString source = Fixture("multipage.pdf");
  QVERIFY(DropUrls(FWindow.get(), CentreInWindow(FWindow->Panel2), {QUrl::fromLocalFile(source)})
              .Dropped);
  QVERIFY(IsBusy());
  const IOmniTaskControl job = FWindow->ScanTask();
  QVERIFY(job);
  const int linesBefore = FWindow->cxListBox->count();

  // Busy: the file is not started, one line says why, and the job goes on as it was.
  const QString other = Fixture("bilevel.pdf");
  QVERIFY(laterStart(other));
  QTRY_COMPARE(FWindow->cxListBox->count(), linesBefore + 1);
  QVERIFY2(LogLines().last().endsWith(
               QStringLiteral(": Not started, another PDF is being converted: ") + other),
           qPrintable(LogLines().last()));
  QVERIFY(IsBusy());
  QVERIFY(FWindow->ScanTask() == job);

  holding = false;
  for (const auto& deliver : held) deliver();
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  // Ready, with the line that says why the file was not started left in view.
  QVERIFY(IsReadyShowingLog());
  QVERIFY(!LogLines().filter(QStringLiteral(": Not started, ")).isEmpty());
  // The recogniser got the first file's request; the other file was never converted.
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(FRecordFile), kJobTimeoutMs);
  QCOMPARE(RecordedArguments().value(1), QStringLiteral("Dest=") + Fixture("multipage_OCR.pdf"));
  QVERIFY(std::none_of(FMessages.begin(), FMessages.end(), [&other](const TOmniMessage& m) {
    return m.MsgID == cmText && m.MsgData.AsString() == other;
  }));

  // Idle: a later start's file is converted here, as if it had been dropped.
  QFile::remove(FRecordFile);
  QVERIFY(laterStart(other));
  QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(FRecordFile), kJobTimeoutMs);
  QCOMPARE(RecordedArguments().value(1), QStringLiteral("Dest=") + Fixture("bilevel_OCR.pdf"));
  QTRY_VERIFY_WITH_TIMEOUT(JobsEnded(), kJobTimeoutMs);
  QVERIFY(IsIdle());

  // While the Open dialog is up, a handed file is not started either; the line comes into view.
  bool handedOver = false;
  QString lastLine;
  QTimer::singleShot(0, this, [&] {
    handedOver = laterStart(other);
    QTRY_VERIFY_WITH_TIMEOUT(LogLines().last().contains(QStringLiteral("Not started")),
                             kJobTimeoutMs);
    lastLine = LogLines().last();
    FWindow->OpenDialog->reject();
  });
  FWindow->ConvertPDF->trigger();  // returns when the dialog is closed
  QVERIFY(handedOver);
  QVERIFY2(lastLine.endsWith(QStringLiteral(": Not started, a dialog is open: ") + other),
           qPrintable(lastLine));
  QVERIFY(IsReadyShowingLog());
  QTest::qWait(100);
  QVERIFY(!FWindow->ScanTask());
}

QTEST_MAIN(TMainWindowTest)
#include "MainWindowTest.moc"
