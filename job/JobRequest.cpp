/*
 * Turns a TJobRequest into its command-line text and reads either text form back. ParseJobRequest
 * and LookupValue both go through EntryFields, which keeps the name=value entries in a
 * TTaskParameters. SplitLines makes entries out of the line form.
 */
#include "JobRequest.h"

#include "BuildConfig.h"
#include "TaskParameters.h"

namespace {

// The name=value entries as named values; the first entry of a name wins.
TTaskParameters EntryFields(const QStringList& entries) {
  TTaskParameters fields;
  for (const QString& entry : entries) {
    const qsizetype equals = entry.indexOf(u'=');
    // An entry without "=" is skipped. Only the first "=" splits, so "Dest=a=b" keeps "a=b" as its
    // value.
    if (equals >= 0) fields.Add(entry.left(equals), entry.mid(equals + 1));
  }
  return fields;
}

}  // namespace

QString PeerToken() { return QString::fromUtf16(ZELVAN_PEER_TOKEN); }

QString FormatJobRequest(const TJobRequest& request) {
  // Example: Source "/c/a.tif", Dest "/d/a_OCR.pdf" and process id 42 give Source="/c/a.tif"
  // Dest="/d/a_OCR.pdf" PID="<token>" I=42.
  return QStringLiteral("Source=\"%1\" Dest=\"%2\" PID=\"%3\" I=%4")
      .arg(request.Source, request.Destination, request.PeerToken,
           QString::number(request.ProcessId));
}

TJobRequest ParseJobRequest(const QStringList& entries) {
  const TTaskParameters fields = EntryFields(entries);
  return {fields.Value(QStringLiteral("Source")), fields.Value(QStringLiteral("Dest")),
          fields.Value(QStringLiteral("PID")), fields.Value(QStringLiteral("I")).toUInt()};
}

QStringList SplitLines(const QString& text) {
  QStringList lines;
  // Everything from the first zero character on is ignored.
  const qsizetype zero = text.indexOf(QChar(0));
  const qsizetype n = zero < 0 ? text.size() : zero;
  qsizetype start = 0;
  qsizetype i = 0;
  while (i < n) {
    const QChar c = text.at(i);
    if (c == u'\r' || c == u'\n') {
      lines.append(text.mid(start, i - start));
      // CR LF counts as one break: "a\r\nb" gives "a" and "b", while "a\r\rb" gives "a", "" and
      // "b".
      if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  // A last line without a break is kept. After a final break, start equals n, so no empty entry is
  // added.
  if (start < n) lines.append(text.mid(start, n - start));
  return lines;
}

QString LookupValue(const QStringList& entries, const QString& name) {
  return EntryFields(entries).Value(name);
}

bool IsPeerToken(const QString& value) { return value == PeerToken(); }
