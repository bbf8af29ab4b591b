// fendra, the recogniser: takes the job request on its command line (or later on its local
// socket), recognises the TIFF into a searchable PDF and closes itself when the job has ended.
#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

#include "ClientRoutines.h"
#include "CopyDataMessage.h"
#include "FendraMain.h"
#include "OcrJob.h"
#include "TerminationSignals.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(QApplication::style()->standardPalette());
  QuitOnTerminationRequest(application);

  const QString appFolder = GetAppFolder();
  {
    TOcrMain OcrMain(RequestEntries(QCoreApplication::arguments().mid(1)),
                     [appFolder](IOmniTask& task) { Tiff2PDFOCRTaskBody(task, appFolder); });
    // A refused request ends the program before anything is shown: the quit it queued is
    // the first thing the message loop takes.
    if (!OcrMain.Refused()) {
      OcrMain.ListenForRequests(CopyDataServerName(QCoreApplication::applicationPid()));
      OcrMain.show();
    }
    ExecUnlessTerminated();
  }  // the window's end stops and waits for a job that still runs
  return 0;
}
