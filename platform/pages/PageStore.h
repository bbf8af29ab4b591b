// TPageStore: the compressed page images of a container, appended to an unnamed temporary
// file that only its owner can read and that disappears with the process. Keeps the
// container's memory independent of the page count.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

class TPageStore {
 public:
  TPageStore() = default;
  ~TPageStore();
  TPageStore(const TPageStore&) = delete;
  TPageStore& operator=(const TPageStore&) = delete;

  // Appends `data` and returns its offset. Raises EZelvanError when the file cannot be
  // created or written.
  uint64_t Append(const std::vector<uint8_t>& data);
  // The `size` bytes stored at `offset`.
  std::vector<uint8_t> Read(uint64_t offset, uint64_t size) const;
  // Forgets every stored page and gives the space back.
  void Clear();

 private:
  void Open();
  int FFd = -1;
  uint64_t FEnd = 0;
  QString FFolder;  // where the file lies, for the user
};
