// The converter program, `zelvan [FILE.pdf]`: one window per user; a later start brings the
// running converter's window to the front, hands it its file, and ends. Ends with exit code 0
// on every path but a usage error (2).
#include <QApplication>
#include <QDir>
#include <QIcon>
#include <cstdio>

#include "Main.h"
#include "NativePath.h"
#include "SingleInstance.h"
#include "StartArguments.h"
#include "TerminationSignals.h"

namespace {

// -h or --help before "--": asked before the toolkit starts, so help needs no display.
bool HelpAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const QByteArray argument(argv[i]);
    if (argument == "--") return false;
    if (argument == "-h" || argument == "--help") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (HelpAsked(argc, argv)) {
    std::fputs(StartUsageText().toLocal8Bit().constData(), stdout);
    return 0;
  }
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zelvan"));
  QGuiApplication::setDesktopFileName(QStringLiteral("zelvan"));

  // What is left of the command line once the toolkit took its own options, byte for byte.
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.append(DecodePath(QByteArray(argv[i])));
  const TStartArguments start = ParseStartArguments(arguments, QDir::currentPath());
  if (!start.Error.isEmpty()) {
    std::fprintf(stderr, "zelvan: %s\nTry 'zelvan --help'.\n", EncodePath(start.Error).constData());
    return 2;
  }

  // A converter already runs: it was asked to come to the front, and given the file.
  if (start.File.isEmpty() ? TSingleInstance::AskRunningInstanceToRaise()
                           : TSingleInstance::AskRunningInstanceToOpen(start.File))
    return 0;

  // A termination request closes the window as the user would: a job that still renders
  // is stopped, and its TIFF is not left in the cache folder.
  QuitOnTerminationRequest(application);
  ApplyConverterLook();
  TMainFm MainFm;
  QApplication::setWindowIcon(MainFm.windowIcon());

  TSingleInstance instance;
  AnswerLaterStarts(instance, MainFm);
  instance.Listen();

  MainFm.show();
  // Taken once the window is shown and its start-up lines are logged, as a drop would be.
  if (!start.File.isEmpty())
    QMetaObject::invokeMethod(
        &MainFm, [&MainFm, file = start.File] { MainFm.OpenFile(file); }, Qt::QueuedConnection);
  ExecUnlessTerminated();
  return 0;
}
