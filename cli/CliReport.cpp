#include "CliReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cmath>

#include "JobChecks.h"
#include "NativePath.h"

namespace {

QString StatusName(TRoadOutcome::TStatus status) {
  switch (status) {
    case TRoadOutcome::TStatus::Written:
      return QStringLiteral("written");
    case TRoadOutcome::TStatus::Skipped:
      return QStringLiteral("skipped");
    case TRoadOutcome::TStatus::Failed:
      break;
  }
  return QStringLiteral("failed");
}

// Puts `name` under `key`: as UTF-8 text, and when its bytes are not UTF-8, those bytes in
// base64 under `key`_bytes besides.
void PutName(QJsonObject& object, const QString& key, const QString& name) {
  const QByteArray bytes = EncodePath(name);
  const QString text = QString::fromUtf8(bytes);  // U+FFFD for what is not UTF-8
  object.insert(key, text);
  if (text.toUtf8() != bytes)
    object.insert(key + QStringLiteral("_bytes"), QString::fromLatin1(bytes.toBase64()));
}

}  // namespace

QByteArray ReportLine(const TReportEntry& entry) {
  QJsonObject object;
  PutName(object, QStringLiteral("source"), entry.Source);
  PutName(object, QStringLiteral("destination"), entry.Destination);
  object.insert(QStringLiteral("status"), StatusName(entry.Status));
  object.insert(QStringLiteral("pages"), entry.Pages);
  object.insert(QStringLiteral("seconds"), std::round(entry.Seconds * 1000.0) / 1000.0);
  object.insert(QStringLiteral("error"), QString::fromUtf8(EncodePath(entry.Error)));
  QJsonArray warnings;
  for (const QString& warning : entry.Warnings)
    warnings.append(QString::fromUtf8(EncodePath(warning)));
  object.insert(QStringLiteral("warnings"), warnings);
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

TCliReport::~TCliReport() {
  if (FOwned && FFd >= 0) ::close(FFd);
}

QString TCliReport::Open(const QString& path) {
  FPath = path;
  if (path == QStringLiteral("-")) {
    FFd = STDOUT_FILENO;
    return {};
  }
  FFd = ::open(EncodePath(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (FFd < 0)
    return QStringLiteral("cannot open the report %1: %2").arg(path, SystemErrorText(errno));
  FOwned = true;
  return {};
}

QString TCliReport::Add(const TReportEntry& entry) {
  if (FFd < 0) return {};
  const QByteArray line = ReportLine(entry);
  // One write: O_APPEND places it whole at the end, after any other writer's line.
  ssize_t written = -1;
  do {
    written = ::write(FFd, line.constData(), static_cast<size_t>(line.size()));
  } while (written < 0 && errno == EINTR);
  if (written == line.size()) return {};
  const QString shown = FOwned ? FPath : QStringLiteral("standard output");
  return QStringLiteral("cannot write to the report %1: %2")
      .arg(shown, written < 0 ? SystemErrorText(errno) : QStringLiteral("the line was cut short"));
}
