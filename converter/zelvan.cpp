// The converter program: one window per user; a later start brings the running
// converter's window to the front and ends. Ends with exit code 0 on every path.
#include <QApplication>
#include <QIcon>

#include "Main.h"
#include "SingleInstance.h"
#include "TerminationSignals.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zelvan"));
  QGuiApplication::setDesktopFileName(QStringLiteral("zelvan"));

  // A converter already runs: it was asked to come to the front; nothing else to do.
  if (TSingleInstance::AskRunningInstanceToRaise()) return 0;

  // A termination request closes the window as the user would: a job that still renders
  // is stopped, and its TIFF is not left in the cache folder.
  QuitOnTerminationRequest(application);
  ApplyConverterLook();
  TMainFm MainFm;
  QApplication::setWindowIcon(MainFm.windowIcon());

  TSingleInstance instance;
  // Brought to the front in whatever state it is; a minimised window stays minimised.
  instance.OnRaiseRequest = [&MainFm] {
    MainFm.raise();
    MainFm.activateWindow();
  };
  instance.Listen();

  MainFm.show();
  ExecUnlessTerminated();
  return 0;
}
