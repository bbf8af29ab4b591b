#include "ClientRoutines.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "JobRequest.h"

namespace {

const QChar kSeparator = u'/';
const QString kCacheFolderName = QStringLiteral("ZELVANCache");

// A folder we may use as our cache: a real folder (not a link), owned by this user.
bool IsOwnFolder(const QByteArray& nativePath) {
  struct stat info {};
  if (::lstat(nativePath.constData(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

QString NewGuidName() {
  return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

QString GetTempFolder() {
  // Not QDir::tempPath(): it answers the empty text when $TMPDIR names a folder that does
  // not exist yet, which would put the cache folder at the root.
  const QString fromEnvironment = qEnvironmentVariable("TMPDIR");
  const QString folder = fromEnvironment.isEmpty() ? QStringLiteral("/tmp") : fromEnvironment;
  return StripTrailingBackslash(QDir::cleanPath(folder));
}

QString GetCacheFolder() {
  const QString path = GetTempFolder() + kSeparator + kCacheFolderName;
  const QByteArray native = QFile::encodeName(path);

  struct stat info {};
  if (::lstat(native.constData(), &info) != 0) {
    if (errno != ENOENT) return {};
    // Create the folders above it as the system would, the cache folder itself owner-only.
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) return {};
    if (::mkdir(native.constData(), S_IRWXU) != 0 && errno != EEXIST) return {};
  }
  // Whatever stands there now, created by us or found, must be our own real folder.
  return IsOwnFolder(native) ? path : QString();
}

QString GetAppFolder() {
  // The path the kernel reports for this process's program file, not argv[0].
  char buffer[PATH_MAX + 1];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (length <= 0) return {};
  QString folder = QFile::decodeName(QByteArray(buffer, static_cast<int>(length)));
  folder.truncate(folder.lastIndexOf(kSeparator) + 1);
  // "/usr/bin/" loses its separator here; the root "/" keeps it until the strip below.
  if (folder.size() > 1 && folder.endsWith(kSeparator) && folder.at(folder.size() - 2) != kSeparator)
    folder.chop(1);
  return StripTrailingBackslash(folder);
}

QString StripTrailingBackslash(const QString& path) {
  if (path.endsWith(kSeparator)) return path.left(path.size() - 1);
  return path;
}

QString AddFileNameSuffix(const QString& fileName, const QString& suffix) {
  const qsizetype folderEnd = fileName.lastIndexOf(kSeparator) + 1;  // 0 when there is none
  const qsizetype lastDot = fileName.lastIndexOf(u'.');
  // A dot counts only when it stands after the last separator, i.e. in the name part.
  const qsizetype extensionStart = lastDot >= folderEnd ? lastDot : fileName.size();
  return fileName.left(extensionStart) + suffix + fileName.mid(extensionStart);
}

bool StartProcess(const QString& program, const QString& parameters, uint16_t showCommand) {
  Q_UNUSED(showCommand);
  if (program.isEmpty()) return false;
  // Run the file exactly as named: a bare name is a file in the current folder, never a
  // PATH lookup, and blanks in the path are part of the path.
  const QString file = QFileInfo(program).absoluteFilePath();
  // QProcess::startDetached forks twice (no zombie), executes without a shell and reports
  // a failed exec as false.
  return QProcess::startDetached(file, SplitArguments(parameters));
}
