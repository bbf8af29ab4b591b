/*
 * Formats the job request in its command-line form and reads both forms back. SplitArguments
 * breaks a command line into arguments, and SplitLines breaks the line form into entries.
 * EntryFields turns name=value entries into named values for ParseJobRequest and LookupValue. The
 * peer token is a build setting and is compared exactly.
 */
#include "JobRequest.h"

#include "BuildConfig.h"
#include "TaskParameters.h"

namespace {

bool IsBlank(QChar c) { return c.unicode() >= 1 && c.unicode() <= 32; }
// Unlike IsBlank it counts code 0. A zero outside quotes therefore ends the argument, and the skip
// loop stops at it, so the next argument comes out empty and ends the list.
bool EndsArgument(QChar c) { return c.unicode() <= 32; }

// The name=value entries as named values; the first entry of a name wins.
TTaskParameters EntryFields(const QStringList& entries) {
  TTaskParameters fields;
  for (const QString& entry : entries) {
    // Only the first "=" splits, so "Dest=a=b" gives the name Dest and the value a=b; an entry
    // without "=" is skipped.
    const qsizetype equals = entry.indexOf(u'=');
    if (equals >= 0) fields.Add(entry.left(equals), entry.mid(equals + 1));
  }
  return fields;
}

}  // namespace

QString PeerToken() { return QString::fromUtf16(ZELVAN_PEER_TOKEN); }

QString FormatJobRequest(const TJobRequest& request) {
  return QStringLiteral("Source=\"%1\" Dest=\"%2\" PID=\"%3\" I=%4")
      .arg(request.Source, request.Destination, request.PeerToken,
           QString::number(request.ProcessId));
}

TJobRequest ParseJobRequest(const QStringList& entries) {
  const TTaskParameters fields = EntryFields(entries);
  return {fields.Value(QStringLiteral("Source")), fields.Value(QStringLiteral("Dest")),
          fields.Value(QStringLiteral("PID")), fields.Value(QStringLiteral("I")).toUInt()};
}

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
        // A quote only toggles grouping and is dropped, so a"b c"d gives the single argument ab
        // cd.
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

QStringList SplitLines(const QString& text) {
  QStringList lines;
  const qsizetype zero = text.indexOf(QChar(0));
  const qsizetype n = zero < 0 ? text.size() : zero;
  qsizetype start = 0;
  qsizetype i = 0;
  while (i < n) {
    const QChar c = text.at(i);
    if (c == u'\r' || c == u'\n') {
      lines.append(text.mid(start, i - start));
      // CR LF counts as one break, so "a\r\nb" gives a and b, not a, an empty entry, and b.
      if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  if (start < n) lines.append(text.mid(start, n - start));
  return lines;
}

QString LookupValue(const QStringList& entries, const QString& name) {
  return EntryFields(entries).Value(name);
}

bool IsPeerToken(const QString& value) { return value == PeerToken(); }
