#include "FendraMain.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include "CopyDataMessage.h"
#include "JobRequest.h"

namespace {

const QString kIdleText = QStringLiteral("Starten Sie Zelvan.exe");
const QString kWorkingText = QStringLiteral("ich arbeite...");

QFont PixelFont(const QFont& base, int pixelSize) {
  QFont font = base;
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace

QStringList RequestEntries(const QStringList& argumentsAfterProgram) {
  QStringList entries;
  // An empty argument carries nothing; the rest is still the request.
  for (const QString& argument : argumentsAfterProgram)
    if (!argument.isEmpty()) entries.append(argument);
  return entries;
}

TOcrMain::TOcrMain(const QStringList& entries, TOmniTaskBody taskBody, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      FTaskBody(std::move(taskBody)) {
  setObjectName(QStringLiteral("OcrMain"));
  setWindowTitle(QStringLiteral("Kestrum Software OCR"));
  setFont(PixelFont(font(), 11));
  setFixedSize(273, 115);

  DlgPanel = new QLabel(kIdleText, this);
  DlgPanel->setObjectName(QStringLiteral("DlgPanel"));
  DlgPanel->setGeometry(0, 0, 273, 74);
  DlgPanel->setAlignment(Qt::AlignCenter);
  DlgPanel->setFrameShape(QFrame::NoFrame);
  DlgPanel->setFont(PixelFont(font(), 13));

  ProgressBar1 = new QProgressBar(DlgPanel);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setGeometry(0, 74 - 17, 273, 17);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  Panel2 = new QFrame(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(0, 74, 273, 41);
  Panel2->setFrameShape(QFrame::NoFrame);

  Button1 = new QPushButton(QStringLiteral("Abbrechen"), Panel2);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(99, 8, 75, 25);
  connect(Button1, &QPushButton::clicked, this, &TOcrMain::Button1Click);

  OmniEventMonitor = CreateEventMonitor(this, &TOcrMain::OmniEventMonitorTaskMessage,
                                        &TOcrMain::OmniEventMonitorTaskTerminated);

  Timer = new QTimer(this);
  Timer->setObjectName(QStringLiteral("Timer"));
  Timer->setSingleShot(true);
  Timer->setInterval(1000);
  connect(Timer, &QTimer::timeout, this, &TOcrMain::TimerTimer);

  if (const QScreen* display = screen())
    move(display->availableGeometry().center() - rect().center());

  FormCreate(entries);
}

TOcrMain::~TOcrMain() {
  // The process waits for a job that still runs when the message loop has ended.
  StopScanTask();
}

bool TOcrMain::ListenForRequests(const QString& serverName) {
  if (FRequests == nullptr)
    FRequests =
        new TCopyDataReceiver([this](const QByteArray& message) { WMCopyData(message); }, this);
  return FRequests->Listen(serverName);
}

void TOcrMain::FormCreate(const QStringList& entries) {
  Button1->setEnabled(false);
  const TJobRequest request = ParseJobRequest(entries);
  if (entries.isEmpty()) return;  // idle: waits for a request or to be closed
  if (!IsPeerToken(request.PeerToken)) {
    // Not sent by our converter: end without a word once the message loop runs.
    FRefused = true;
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
    return;
  }
  DlgPanel->setText(kWorkingText);
  if (!FScanTask) StartJob(request);
}

void TOcrMain::WMCopyData(const QByteArray& lpData) {
  const QString text = CopyDataText(lpData);
  showNormal();
  raise();
  activateWindow();
  // The line form carries no peer token to check: only our own user can reach the socket.
  const TJobRequest request = ParseJobRequest(SplitLines(text));
  DlgPanel->setText(QString());
  Button1->setEnabled(false);
  if (FScanTask) return;  // one job at a time: the request is dropped
  StartJob(request);
}

void TOcrMain::StartJob(const TJobRequest& request) {
  FDestination = request.Destination;
  FFailure.clear();
  FStopped = false;
  FScanTask = CreateTask(FTaskBody, kTiff2PDFOCRTaskName)
                  ->MonitorWith(*OmniEventMonitor)
                  ->SetParameter(kOcrParamSource, request.Source)
                  ->SetParameter(kOcrParamDestination, request.Destination)
                  ->Run();
}

void TOcrMain::OmniEventMonitorTaskMessage(const IOmniTaskControl& /*task*/,
                                           const TOmniMessage& msg) {
  switch (msg.MsgID) {
    case rmCaption:
      setWindowTitle(msg.MsgData.AsString());
      break;
    case rmFailure:
      if (FFailure.isEmpty()) FFailure = msg.MsgData.AsString();
      ShowFailure(msg.MsgData.AsString());
      break;
    case rmProgress:
      ProgressBar1->setValue(msg.MsgData.AsInteger());
      break;
    case rmButtonEnabled:
      Button1->setEnabled(msg.MsgData.AsBoolean());
      break;
    default:
      break;
  }
  QCoreApplication::processEvents();
}

void TOcrMain::ShowFailure(const QString& text) {
  // Modal: the event loop goes on meanwhile, so the job's end and the closing timer still
  // arrive; closing the window ends the box as well.
  QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, this);
  FMessageBox = &box;
  box.exec();
}

void TOcrMain::OmniEventMonitorTaskTerminated(const IOmniTaskControl& /*task*/) {
  ProgressBar1->setValue(0);
  FScanTask.reset();
  Timer->start();
  if (!FStopped && OnJobEnded) OnJobEnded({FFailure.isEmpty(), FDestination, FFailure});
}

void TOcrMain::TimerTimer() {
  Timer->stop();
  close();
}

void TOcrMain::Button1Click() { StopScanTask(); }

void TOcrMain::StopScanTask() {
  if (!FScanTask) return;
  FStopped = true;
  // Blocks the UI thread until the job has reached one of its checkpoints and returned; its
  // undelivered messages (the cancel notice among them) are dropped.
  FScanTask->Terminate();
  FScanTask->WaitFor(60000);
  FScanTask.reset();
}

void TOcrMain::closeEvent(QCloseEvent* event) {
  StopScanTask();
  QThread::msleep(100);
  event->accept();
  if (FMessageBox) FMessageBox->done(QMessageBox::Ok);
}
