// fendra, the recogniser: takes the job request on its command line (or later on its local
// socket), recognises the TIFF into a searchable PDF and closes itself when the job has ended.
#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "ClientRoutines.h"
#include "CopyDataMessage.h"
#include "FendraMain.h"
#include "JobNotifier.h"
#include "OcrJob.h"
#include "TerminationSignals.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(QApplication::style()->standardPalette());
  QuitOnTerminationRequest(application);

  const QString appFolder = GetAppFolder();
  TJobNotifier notifier;
  {
    TOcrMain OcrMain(RequestEntries(QCoreApplication::arguments().mid(1)),
                     [appFolder](IOmniTask& task) { Tiff2PDFOCRTaskBody(task, appFolder); });
    // A word on the desktop when the job has ended by itself; the window's own messages and
    // timing stay as they are.
    OcrMain.OnJobEnded = [&notifier](const TJobEnd& end) {
      if (end.Written)
        notifier.NotifyWritten(end.Destination);
      else
        notifier.NotifyFailed(end.Destination, end.Failure);
    };
    // A refused request ends the program before anything is shown: the quit it queued is
    // the first thing the message loop takes.
    if (!OcrMain.Refused()) {
      OcrMain.ListenForRequests(CopyDataServerName(QCoreApplication::applicationPid()));
      OcrMain.show();
    }
    ExecUnlessTerminated();
  }  // the window's end stops and waits for a job that still runs
  // The notification's actions are carried out by this process: it stays, without a window,
  // until the notification is answered or closed (or the answer limit has passed). A
  // termination request still ends it at once.
  if (notifier.Pending()) {
    notifier.OnSettled = [] { QCoreApplication::quit(); };
    ExecUnlessTerminated();
  }
  return 0;
}
