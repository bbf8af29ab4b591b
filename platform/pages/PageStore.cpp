#include "PageStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ClientRoutines.h"
#include "NativePath.h"
#include "SystemError.h"
#include "ZelvanError.h"

TPageStore::~TPageStore() {
  if (FFd >= 0) ::close(FFd);
}

void TPageStore::Open() {
  // The pages of a long colour document reach hundreds of MB: the user's cache folder is on
  // disk, where the temporary folder is often in memory. The temporary folder serves only
  // when the cache folder cannot be used.
  QString folderName = GetCacheFolder();
  if (folderName.isEmpty()) folderName = GetTempFolder();
  const QByteArray folder = EncodePath(folderName);
  // O_TMPFILE: never visible under a name; the fallback unlinks the name at once.
  FFd = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (FFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    QByteArray name = folder + "/zelvan-pages-XXXXXX";
    FFd = ::mkostemp(name.data(), O_CLOEXEC);
    if (FFd >= 0) ::unlink(name.constData());
  }
  if (FFd < 0)
    throw EZelvanError(QStringLiteral("Cannot create a temporary file in %1: %2")
                           .arg(folderName, SystemErrorText(errno)));
  FFolder = folderName;
}

uint64_t TPageStore::Append(const std::vector<uint8_t>& data) {
  if (FFd < 0) Open();
  const uint64_t offset = FEnd;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(FFd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Named, so that the user knows which disk is full.
      throw EZelvanError(QStringLiteral("Cannot write a page to the temporary file in %1: %2")
                             .arg(FFolder, SystemErrorText(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  FEnd += data.size();
  return offset;
}

std::vector<uint8_t> TPageStore::Read(uint64_t offset, uint64_t size) const {
  std::vector<uint8_t> data(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pread(FFd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw EZelvanError(QStringLiteral("Cannot read a page from the temporary file: ") +
                         (n < 0 ? SystemErrorText(errno) : QStringLiteral("unexpected end")));
    done += static_cast<std::size_t>(n);
  }
  return data;
}

void TPageStore::Clear() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FEnd = 0;
}
