/*
 * Turns termination signals into a quit through a pipe: the handler writes one byte, a notifier on
 * the read end drains it and quits on the UI thread, and gTerminationTaken lets
 * ExecUnlessTerminated skip the loop.
 */
#include "TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <csignal>

namespace {

int gTerminationPipe[2] = {-1, -1};
bool gTerminationTaken = false;  // UI thread only

void OnTerminationSignal(int) {
  const char signalled = 1;
  [[maybe_unused]] const auto written = ::write(gTerminationPipe[1], &signalled, 1);
}

}  // namespace

void QuitOnTerminationRequest(QCoreApplication& application) {
  if (::pipe2(gTerminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(gTerminationPipe[0], QSocketNotifier::Read, &application);
  QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
    char drained[16];
    // Several signals may each have left a byte; the non-blocking read returns -1 once the pipe is
    // empty, ending the loop.
    while (::read(gTerminationPipe[0], drained, sizeof drained) > 0) {
    }
    gTerminationTaken = true;
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void ExecUnlessTerminated() {
  if (!gTerminationTaken) QCoreApplication::exec();
}
