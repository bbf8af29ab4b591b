// Takes the converter window's pictures for the documentation: idle, and busy half-way
// through a real job on the given PDF.
//   zelvan_screenshot <idle.png> <busy.png> <document.pdf>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QWindow>
#include <cstdio>

#include "ConversionJob.h"
#include "DropHelper.h"
#include "Main.h"

// Saves two pictures of the converter window: it shows the window, waits up to 10 seconds for it
// to be exposed, and saves the idle grab to the first path. It then wraps the event monitor's
// message and termination handlers, calling the original handlers first. The page count message
// sets the page total, and the busy grab is saved once, when the position equals (pages + 1) / 2:
// for 4 pages that is 2, for 5 pages it is 3. Dropping the PDF on Panel2 starts the job, and the
// end of the task quits the event loop. The exit code is 2 for the wrong number of arguments, 1 if
// a save or the drop fails, and 0 only when the busy picture was saved.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() != 4) {
    std::fprintf(stderr, "usage: zelvan_screenshot <idle.png> <busy.png> <document.pdf>\n");
    return 2;
  }
  ApplyConverterLook();
  TMainFm window;
  window.SetRecogniserPath(QStringLiteral("/bin/true"));
  window.show();
  QElapsedTimer waited;
  waited.start();
  while (!(window.windowHandle() && window.windowHandle()->isExposed()) && waited.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QCoreApplication::processEvents();
  if (!window.grab().save(arguments.at(1))) return 1;

  // Busy: taken when the job reports its middle page.
  int pages = 0;
  bool taken = false;
  auto handler = window.OmniEventMonitor->OnTaskMessage;
  window.OmniEventMonitor->OnTaskMessage = [&](const IOmniTaskControl& task,
                                               const TOmniMessage& msg) {
    handler(task, msg);
    if (msg.MsgID == cmPageCount) pages = msg.MsgData.AsInteger();
    if (!taken && pages > 0 && msg.MsgID == cmPosition &&
        msg.MsgData.AsInteger() == (pages + 1) / 2) {
      QCoreApplication::processEvents();
      taken = window.grab().save(arguments.at(2));
    }
  };
  auto ended = window.OmniEventMonitor->OnTaskTerminated;
  window.OmniEventMonitor->OnTaskTerminated = [&](const IOmniTaskControl& task) {
    ended(task);
    QCoreApplication::quit();
  };
  if (!DropUrls(&window, CentreInWindow(window.Panel2), {QUrl::fromLocalFile(arguments.at(3))})
           .Dropped)
    return 1;
  QApplication::exec();
  return taken ? 0 : 1;
}
