/*
 * Reads the converter's command line in one pass. Options are checked until "--". The first
 * non-empty other argument becomes the file, made absolute by LocalFile. An unknown option stops
 * the pass with an error text. StartUsageText gives the help that main prints.
 */
#include "StartArguments.h"

#include <QUrl>

namespace {

// A file: URL that names a local file gives its path. Any other argument starting with file: falls
// through and is joined to the current folder like a relative name.
QString LocalFile(const QString& argument, const QString& currentFolder) {
  if (argument.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive)) {
    const QUrl url(argument);
    if (url.isLocalFile()) return url.toLocalFile();
  }
  if (argument.startsWith(u'/')) return argument;
  // Not cleaned: "a/../b" means something else when a is a link.
  return currentFolder + u'/' + argument;
}

}  // namespace

TStartArguments ParseStartArguments(const QStringList& arguments, const QString& currentFolder) {
  TStartArguments result;
  bool optionsEnded = false;
  for (const QString& argument : arguments) {
    // Once "--" is seen, arguments such as "-h" or "-x" are taken as file names.
    if (!optionsEnded && argument == QStringLiteral("--")) {
      optionsEnded = true;
    } else if (!optionsEnded &&
               (argument == QStringLiteral("-h") || argument == QStringLiteral("--help"))) {
      result.Help = true;
    } else if (!optionsEnded && argument.startsWith(u'-') && argument.size() > 1) {
      // Returns at once: Help and File as set so far stay in the result, but later arguments are
      // not read.
      result.Error = QStringLiteral("unknown option '%1'").arg(argument);
      return result;
    } else if (result.File.isEmpty() && !argument.isEmpty()) {
      // Only the first file is taken, as only the first of several dropped files is.
      result.File = LocalFile(argument, currentFolder);
    }
  }
  return result;
}

QString StartUsageText() {
  return QStringLiteral(
      "Usage: zelvan [FILE.pdf]\n"
      "\n"
      "Opens the converter's window. With a file, the window converts it as if it had been\n"
      "dropped on it; when a converter is running already, the file is handed to it, and it\n"
      "starts the file when it is ready for one (its log says so when it is not).\n"
      "\n"
      "  -h, --help   show this help and exit\n");
}
