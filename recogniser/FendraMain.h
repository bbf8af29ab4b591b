// The recogniser's window TOcrMain: takes one job request (from its command line while it is
// created, or later as a line-form message on its local socket), runs the job as the worker
// task "Tiff2PDFOCR", shows the job's caption, failures, progress and cancel state, and
// closes itself one second after the job has ended.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>

#include "JobRequest.h"
#include "OcrJob.h"
#include "OmniTask.h"

class QFrame;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;
class TCopyDataReceiver;

// How a job ended by itself (a job the window stopped has no such end).
struct TJobEnd {
  bool Written = false;  // the searchable PDF was written
  QString Destination;   // the PDF the job was to write
  QString Failure;       // the failure text when not written
};

// The arguments a request is read from: those after the program path that are not empty.
QStringList RequestEntries(const QStringList& argumentsAfterProgram);

class TOcrMain : public QWidget {
 public:
  // Builds the window and runs FormCreate on `entries` (see RequestEntries). `taskBody` is
  // the body every job of this window runs: Tiff2PDFOCRTaskBody in the program.
  TOcrMain(const QStringList& entries, TOmniTaskBody taskBody, QWidget* parent = nullptr);
  // A job still running is asked to stop and waited for.
  ~TOcrMain() override;

  // True when the command line was refused (wrong or missing peer token): the application
  // has been asked to quit, and the window must not be shown.
  bool Refused() const { return FRefused; }
  // True while a job's control handle is held.
  bool JobRunning() const { return FScanTask != nullptr; }

  // Starts taking line-form requests on the local socket `serverName` (CopyDataMessage.h).
  bool ListenForRequests(const QString& serverName);

  // A line-form request as a WM_COPYDATA message carries it: lpData's cbData bytes.
  void WMCopyData(const QByteArray& lpData);

  // Called when a job has ended by itself, as its end is delivered; not for a job stopped by
  // "Abbrechen" or by closing the window. The program tells the desktop from here.
  std::function<void(const TJobEnd&)> OnJobEnded;

 protected:
  // FormCloseQuery: stops a running job first, then lets the window close.
  void closeEvent(QCloseEvent* event) override;

 private:
  void FormCreate(const QStringList& entries);
  void StartJob(const TJobRequest& request);
  void OmniEventMonitorTaskMessage(const IOmniTaskControl& task, const TOmniMessage& msg);
  void OmniEventMonitorTaskTerminated(const IOmniTaskControl& task);
  void Button1Click();
  void TimerTimer();
  void StopScanTask();
  void ShowFailure(const QString& text);

  QLabel* DlgPanel = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QFrame* Panel2 = nullptr;
  QPushButton* Button1 = nullptr;
  TOmniEventMonitor* OmniEventMonitor = nullptr;
  QTimer* Timer = nullptr;

  TOmniTaskBody FTaskBody;
  IOmniTaskControl FScanTask;
  bool FRefused = false;
  TCopyDataReceiver* FRequests = nullptr;
  QPointer<QMessageBox> FMessageBox;  // the failure box while it is open
  QString FDestination;               // the running job's PDF
  QString FFailure;                   // the running job's failure text, once sent
  bool FStopped = false;              // the running job was asked to stop
};
