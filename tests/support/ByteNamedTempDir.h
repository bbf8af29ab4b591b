// A temporary folder for tests that make files whose names are not UTF-8. QTemporaryDir
// cannot remove those (Qt's own conversion of such a name names another file) and would
// leave the folder behind; this one removes the whole tree by its bytes first.
#pragma once

#include <ftw.h>
#include <stdio.h>

#include <QFile>
#include <QTemporaryDir>

class TByteNamedTempDir : public QTemporaryDir {
 public:
  using QTemporaryDir::QTemporaryDir;
  ~TByteNamedTempDir() {
    if (!isValid()) return;
    // Deepest entries first, links not followed.
    ::nftw(
        QFile::encodeName(path()).constData(),
        [](const char* entry, const struct stat*, int, struct FTW*) { return ::remove(entry); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TByteNamedTempDir(const TByteNamedTempDir&) = delete;
  TByteNamedTempDir& operator=(const TByteNamedTempDir&) = delete;
};
