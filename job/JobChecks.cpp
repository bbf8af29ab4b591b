/*
 * Checks run before a job, each answering an English problem text or the empty text. The source
 * must be a readable regular file, and the destination's folder must exist and allow writing. A
 * path that travels in a job request must hold no double quote. JobCacheFolder chains
 * GetCacheFolder and RequestPathProblem and keeps the first reason found.
 */
#include "JobChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ClientRoutines.h"
#include "NativePath.h"

namespace {

// The folder part of `path` ("." for a bare name, "/" for a name in the root).
QString FolderOf(const QString& path) {
  // Example: "a/b.pdf" gives "a", "/b.pdf" gives "/", and "b.pdf" gives ".".
  const qsizetype slash = path.lastIndexOf(u'/');
  if (slash < 0) return QStringLiteral(".");
  if (slash == 0) return QStringLiteral("/");
  return path.left(slash);
}

QString KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return QStringLiteral("a folder");
  if (S_ISFIFO(mode)) return QStringLiteral("a pipe");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("a device");
  if (S_ISSOCK(mode)) return QStringLiteral("a socket");
  return QStringLiteral("not a regular file");
}

}  // namespace

QString SourceFileProblem(const QString& path, const QString& shownAs) {
  if (path.isEmpty()) return QStringLiteral("An empty file name was given");
  const QString name = shownAs.isEmpty() ? path : shownAs;
  const QByteArray native = EncodePath(path);
  struct stat info {};
  // stat, not lstat: a link is judged by its target, so a link to a pipe is refused as a pipe, and
  // a dangling link fails here with errno's text.
  if (::stat(native.constData(), &info) != 0)
    return QStringLiteral("Cannot read %1: %2").arg(name, SystemErrorText(errno));
  if (S_ISDIR(info.st_mode)) return QStringLiteral("%1 is a folder, not a file").arg(name);
  if (!S_ISREG(info.st_mode))
    return QStringLiteral("%1 is %2, not a file; only files can be converted")
        .arg(name, KindOf(info.st_mode));
  // Checked after the type, so a folder or a pipe gets its own text rather than a permission
  // message.
  if (::access(native.constData(), R_OK) != 0)
    return QStringLiteral("Cannot read %1: %2").arg(name, SystemErrorText(errno));
  return {};
}

QString DestinationProblem(const QString& path) {
  if (path.isEmpty()) return QStringLiteral("An empty file name was given for the output");
  // Only the folder is checked, because the file itself may not exist yet.
  const QString folder = FolderOf(path);
  const QByteArray nativeFolder = EncodePath(folder);
  struct stat info {};
  if (::stat(nativeFolder.constData(), &info) != 0)
    return QStringLiteral("Cannot write in %1: %2").arg(folder, SystemErrorText(errno));
  if (!S_ISDIR(info.st_mode))
    return QStringLiteral("Cannot write in %1: it is not a folder").arg(folder);
  // access() answers EROFS for a read-only file system as well as EACCES for modes.
  if (::access(nativeFolder.constData(), W_OK | X_OK) != 0)
    return QStringLiteral("Cannot write in %1: %2").arg(folder, SystemErrorText(errno));
  // The name is measured in encoded bytes, as the file system counts it: 200 characters of 2 bytes
  // each are 400 bytes, over a limit of 255.
  const QByteArray name = EncodePath(path.mid(path.lastIndexOf(u'/') + 1));
  // pathconf answers -1 when there is no limit or it cannot tell; nameMax > 0 then skips the
  // length check.
  const long nameMax = ::pathconf(nativeFolder.constData(), _PC_NAME_MAX);
  if (nameMax > 0 && name.size() > nameMax)
    return QStringLiteral(
               "Cannot write %1: the name is %2 bytes long, longer than the %3 bytes "
               "the file system allows")
        .arg(path)
        .arg(name.size())
        .arg(nameMax);
  return {};
}

bool PathTaken(const QString& path) {
  struct stat info {};
  // lstat, unlike stat, succeeds on a link whose target is missing, so such a link counts as
  // taken.
  return ::lstat(EncodePath(path).constData(), &info) == 0;
}

QString RequestPathProblem(const QString& path, const QString& what) {
  if (!path.contains(u'"')) return {};
  return QStringLiteral(
             "%1 %2 holds a double quote (\"), which cannot be passed on to the "
             "recogniser; please rename it")
      .arg(what, path);
}

QString JobCacheFolder(QString& problem) {
  const QString folder = GetCacheFolder(&problem);
  if (folder.isEmpty()) return {};
  // problem first holds GetCacheFolder's reason. Once the folder is usable, that reason is
  // replaced by the quote check's, which is empty for a path without a double quote.
  problem = RequestPathProblem(folder, QStringLiteral("The cache folder"));
  return problem.isEmpty() ? folder : QString();
}
