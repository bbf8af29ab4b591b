#include "CliChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <cstdlib>
#include <memory>

#include "ConversionJob.h"
#include "NativePath.h"

QString AbsolutePath(const QString& path) {
  if (path.isEmpty() || path.startsWith(u'/')) return QDir::cleanPath(path);
  const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
  if (current == nullptr) return path;
  return QDir::cleanPath(DecodePath(QByteArray(current.get())) + u'/' + path);
}

QString WholeRoadProblem(const QString& pdf, bool skipExisting, bool* done) {
  return ConversionProblem(AbsolutePath(pdf), pdf, [&](const QString& destination) {
    struct stat info {};
    if (skipExisting && ::stat(EncodePath(destination).constData(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      if (done != nullptr) *done = true;
      return QString();
    }
    // Refused, not skipped: the run fails for it unless --skip-existing counts it as done.
    return QStringLiteral("%1 already exists; %2 refused (an existing file is never replaced)")
        .arg(destination, pdf);
  });
}
