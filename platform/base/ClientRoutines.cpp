#include "ClientRoutines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>
#include <cerrno>
#include <climits>

#include "CommandLine.h"
#include "NativePath.h"
#include "SystemError.h"

namespace {

const QChar kSeparator = u'/';
const QString kCacheFolderName = QStringLiteral("ZELVANCache");

// An absolute path from the environment, cleaned; empty when unset or relative (a relative
// base would depend on the current folder).
QString AbsoluteFromEnvironment(const char* name) {
  const QString value = qEnvironmentVariable(name);
  if (!value.startsWith(kSeparator)) return {};
  return StripTrailingBackslash(QDir::cleanPath(value));
}

// A home folder the cache may go under: absolute, an existing folder, not the root (some
// service accounts have "/" as their home).
bool IsUsableHome(const QString& home) {
  if (home.isEmpty() || home == QStringLiteral("/")) return false;
  struct stat info {};
  return ::stat(EncodePath(home).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates the folders of `path` that are missing, each owner-only.
bool MakeMissingFolders(const QByteArray& path, int* error) {
  struct stat info {};
  if (::stat(path.constData(), &info) == 0) return true;
  if (errno != ENOENT) {
    *error = errno;
    return false;
  }
  const qsizetype slash = path.lastIndexOf('/');
  if (slash > 0 && !MakeMissingFolders(path.left(slash), error)) return false;
  if (::mkdir(path.constData(), S_IRWXU) != 0 && errno != EEXIST) {
    *error = errno;
    return false;
  }
  return true;
}

}  // namespace

QString CacheFolderPath() {
  const QString cacheHome = AbsoluteFromEnvironment("XDG_CACHE_HOME");
  if (!cacheHome.isEmpty()) return cacheHome + kSeparator + kCacheFolderName;
  const QString home = AbsoluteFromEnvironment("HOME");
  if (IsUsableHome(home)) return home + QStringLiteral("/.cache/") + kCacheFolderName;
  return GetTempFolder() + kSeparator + kCacheFolderName + u'-' + QString::number(::geteuid());
}

QString NewGuidName() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString GetTempFolder() {
  // Not QDir::tempPath(): it answers the empty text when $TMPDIR names a folder that does
  // not exist yet, which would put the cache folder at the root.
  const QString fromEnvironment = qEnvironmentVariable("TMPDIR");
  const QString folder = fromEnvironment.isEmpty() ? QStringLiteral("/tmp") : fromEnvironment;
  return StripTrailingBackslash(QDir::cleanPath(folder));
}

QString GetRuntimeFolder() {
  const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  struct stat info {};
  if (folder.isEmpty() || ::stat(EncodePath(folder).constData(), &info) != 0 ||
      !S_ISDIR(info.st_mode))
    return {};
  return StripTrailingBackslash(folder);
}

QString PrivateFolderProblem(const QString& path, const QString& what) {
  const QByteArray native = EncodePath(path);
  int error = 0;
  if (!MakeMissingFolders(native, &error))
    return QStringLiteral("Cannot create %1 %2: %3").arg(what, path, SystemErrorText(error));
  struct stat info {};
  if (::lstat(native.constData(), &info) != 0)
    return QStringLiteral("Cannot use %1 %2: %3").arg(what, path, SystemErrorText(errno));
  if (S_ISLNK(info.st_mode))
    return QStringLiteral("Cannot use %1 %2: it is a link, not a folder of its own")
        .arg(what, path);
  if (!S_ISDIR(info.st_mode))
    return QStringLiteral("Cannot use %1 %2: it is not a folder").arg(what, path);
  if (info.st_uid != ::geteuid())
    return QStringLiteral("Cannot use %1 %2: it belongs to another user").arg(what, path);
  // Our own folder left open to others (an old version, a copy, a hand-made folder).
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(native.constData(), S_IRWXU) != 0)
    return QStringLiteral("Cannot make %1 %2 private: %3").arg(what, path, SystemErrorText(errno));
  return {};
}

QString GetCacheFolder(QString* problem) {
  const QString path = CacheFolderPath();
  const QString found = PrivateFolderProblem(path, QStringLiteral("the cache folder"));
  if (problem != nullptr) *problem = found;
  return found.isEmpty() ? path : QString();
}

QString GetAppFolder() {
  // The path the kernel reports for this process's program file, not argv[0].
  char buffer[PATH_MAX + 1];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
  if (length <= 0) return {};
  QString folder = DecodePath(QByteArray(buffer, static_cast<int>(length)));
  folder.truncate(folder.lastIndexOf(kSeparator) + 1);
  // "/usr/bin/" loses its separator here; the root "/" keeps it until the strip below.
  if (folder.size() > 1 && folder.endsWith(kSeparator) &&
      folder.at(folder.size() - 2) != kSeparator)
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

const QStringList& ImageFileExtensions() {
  // What the PDF layer opens as an image.
  static const QStringList extensions = {
      QStringLiteral("png"),  QStringLiteral("jpg"), QStringLiteral("jpeg"),  QStringLiteral("jpe"),
      QStringLiteral("jfif"), QStringLiteral("tif"), QStringLiteral("tiff"),  QStringLiteral("bmp"),
      QStringLiteral("gif"),  QStringLiteral("jp2"), QStringLiteral("jpx"),   QStringLiteral("j2k"),
      QStringLiteral("jxr"),  QStringLiteral("wdp"), QStringLiteral("hdp"),   QStringLiteral("pnm"),
      QStringLiteral("pbm"),  QStringLiteral("pgm"), QStringLiteral("ppm"),   QStringLiteral("pam"),
      QStringLiteral("psd"),  QStringLiteral("jb2"), QStringLiteral("jbig2"),
  };
  return extensions;
}

bool IsImageFileName(const QString& fileName) {
  const qsizetype nameStart = fileName.lastIndexOf(kSeparator) + 1;
  const qsizetype lastDot = fileName.lastIndexOf(u'.');
  if (lastDot < nameStart) return false;
  return ImageFileExtensions().contains(fileName.mid(lastDot + 1).toLower());
}

QString SearchablePdfName(const QString& source) {
  const QString suffix = QStringLiteral("_OCR");
  if (IsImageFileName(source)) return source + suffix + QStringLiteral(".pdf");
  return AddFileNameSuffix(source, suffix);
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
