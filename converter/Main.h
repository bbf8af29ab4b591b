// TMainFm: the converter's only window. It takes one PDF at a time (dropped on the upper
// area or chosen with "Convert PDF"), runs the conversion job in a worker task, shows the
// job's log lines and progress, and hands the job request to the recogniser.
#pragma once

#include <QString>
#include <QWidget>

#include "OmniTask.h"

class QAction;
class QLocale;
class QFileDialog;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QStatusBar;
class TDropFileTarget;
class TLauncherProgress;
class TMainFm;
class TSingleInstance;

// Caption of the converter's plain message boxes.
inline const QString kApplicationTitle = QStringLiteral("ZELVAN Konverter");

// The converter's flat, light look: Fusion with a fixed light palette, whatever the desktop's
// colour scheme, so the window always looks as designed.
void ApplyConverterLook();

// The time format of the log lines: the locale's long time format without its time-zone
// field (a zone such as "UTC" tells the user nothing about their own clock), blanks tidied.
QString LogTimeFormat(const QLocale& locale);

// The running converter's answers to later starts: its window is brought to the front (a
// minimised window stays minimised), and a file handed over goes to OpenFile.
void AnswerLaterStarts(TSingleInstance& instance, TMainFm& window);

class TMainFm : public QWidget {
  Q_OBJECT

 public:
  explicit TMainFm(QWidget* parent = nullptr);
  ~TMainFm() override;

  // The recogniser program started with each job request; by default "fendra" in the
  // converter's own folder.
  QString RecogniserPath() const { return FRecogniserPath; }
  void SetRecogniserPath(const QString& path) { FRecogniserPath = path; }

  // The components, by their names in the window (also their objectName()s).
  QPushButton* GoButton = nullptr;
  QProgressBar* ProgressBar = nullptr;
  QAction* ConvertPDF = nullptr;
  QWidget* Panel1 = nullptr;
  QFileDialog* OpenDialog = nullptr;
  QLabel* StatusLabel = nullptr;
  QStatusBar* dxStatusBar = nullptr;
  TDropFileTarget* DropFileTarget = nullptr;
  QLabel* Panel2 = nullptr;
  QListWidget* cxListBox = nullptr;
  TOmniEventMonitor* OmniEventMonitor = nullptr;
  TLauncherProgress* dxTaskbarProgress = nullptr;

  // A file handed over from outside the window (the command line, a later start): taken as if
  // dropped when the window is ready for one; otherwise not started, and one log line says
  // why. The window's state and a running job are left as they are.
  void OpenFile(const QString& path);

  // The control handle of the most recently started job's task; empty when none is held.
  const IOmniTaskControl& ScanTask() const { return FScanTask; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddLog(const QString& text);
  void StartConversion(const QString& source);
  void StartRecogniser(const QString& request);
  // Button shown and drop target on. The log stays in view when `keepLog` (it then holds
  // why the last job did not end with the recogniser), else the drop area's caption shows.
  void ShowIdle(bool keepLog);
  // Why the window cannot take a new file now; empty when it can.
  QString WhyNotReady() const;

  void FormShow();
  void ConvertPDFExecute();
  void dxStatusBarPanels1Click();
  void DropFileTargetDrop(const QStringList& files);
  void OmniEventMonitorTaskMessage(const IOmniTaskControl& task, const TOmniMessage& msg);
  void OmniEventMonitorTaskTerminated(const IOmniTaskControl& task);

  QLabel* FMakerPanel = nullptr;  // the status bar's second panel, the maker's web address
  QString FRecogniserPath;
  IOmniTaskControl FScanTask;
  // The job the window is busy for, until its message 4 has been handled or it has ended;
  // an earlier job's end must not touch a later job's state.
  IOmniTaskControl FBusyJob;
  // A file handed over was not started: the log stays in view until the next job starts.
  bool FLogHoldsRefusal = false;
};
