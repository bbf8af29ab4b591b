// fendra, the recogniser: takes the job request on its command line (or later on its local
// socket), recognises the TIFF into a searchable PDF and closes itself when the job has ended.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleFactory>
#include <csignal>

#include "ClientRoutines.h"
#include "CopyDataMessage.h"
#include "FendraMain.h"
#include "OcrJob.h"

namespace {

int gTerminationPipe[2] = {-1, -1};

void OnTerminationSignal(int) {
  const char signalled = 1;
  [[maybe_unused]] const auto written = ::write(gTerminationPipe[1], &signalled, 1);
}

// A termination request (SIGTERM, SIGINT, SIGHUP) ends the message loop like a quit request,
// so the job is stopped and waited for and the request socket is removed on the way out.
void QuitOnTerminationRequest(QApplication& application) {
  if (::pipe2(gTerminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(gTerminationPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
    char drained[16];
    while (::read(gTerminationPipe[0], drained, sizeof drained) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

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
    QApplication::exec();
  }  // the window's end stops and waits for a job that still runs
  return 0;
}
