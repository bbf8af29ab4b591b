#include "CommandLine.h"

namespace {

bool IsBlank(QChar c) { return c.unicode() >= 1 && c.unicode() <= 32; }
bool EndsArgument(QChar c) { return c.unicode() <= 32; }

}  // namespace

QStringList SplitArguments(const QString& commandLine) {
  QStringList arguments;
  const qsizetype n = commandLine.size();
  qsizetype i = 0;
  for (;;) {
    // Skip blanks and empty quote pairs before the argument.
    for (;;) {
      if (i < n && IsBlank(commandLine.at(i))) {
        ++i;
      } else if (i + 1 < n && commandLine.at(i) == u'"' && commandLine.at(i + 1) == u'"') {
        i += 2;
      } else {
        break;
      }
    }
    QString argument;
    bool quoted = false;
    while (i < n) {
      const QChar c = commandLine.at(i);
      if (c == u'"') {
        quoted = !quoted;
      } else if (!quoted && EndsArgument(c)) {
        break;
      } else if (c.unicode() == 0) {
        break;  // a zero ends the text even inside quotes
      } else {
        argument.append(c);
      }
      ++i;
    }
    if (argument.isEmpty()) break;  // an empty argument ends the list
    arguments.append(argument);
  }
  return arguments;
}
