// The page placement tag (PagePlacement.h) with libtiff: known to every TIFF handle opened
// after RegisterPagePlacementTag, so that it is read and written like any other tag.
#pragma once

#include <tiffio.h>

#include <mutex>
#include <optional>

#include "PagePlacement.h"

namespace zelvan {

namespace detail {
inline TIFFExtendProc gPreviousTagExtender = nullptr;
inline void ExtendWithPagePlacement(TIFF* tif) {
  // Of open length to libtiff (which reads fixed-length custom arrays only without a count);
  // ReadPagePlacement checks the count.
  static const TIFFFieldInfo kInfo[] = {{static_cast<ttag_t>(kPagePlacementTag), TIFF_VARIABLE,
                                         TIFF_VARIABLE, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
                                         const_cast<char*>("ZelvanPagePlacement")}};
  TIFFMergeFieldInfo(tif, kInfo, 1);
  if (gPreviousTagExtender != nullptr) gPreviousTagExtender(tif);
}
}  // namespace detail

// Once per process, before the first TIFF is opened.
inline void RegisterPagePlacementTag() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::gPreviousTagExtender = TIFFSetTagExtender(&detail::ExtendWithPagePlacement);
  });
}

// The current directory's placement, when it has a valid one.
inline std::optional<TPagePlacement> ReadPagePlacement(TIFF* tif) {
  const TIFFField* field = TIFFFindField(tif, kPagePlacementTag, TIFF_ANY);
  if (field == nullptr || TIFFFieldDataType(field) != TIFF_DOUBLE) return std::nullopt;
  double* values = nullptr;
  // libtiff hands the count back in 32 bits only for a field of open length (a tag read before
  // it was registered); ours has a fixed one.
  int count = 0;
  if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
    uint32_t count32 = 0;
    if (TIFFGetField(tif, kPagePlacementTag, &count32, &values) != 1) return std::nullopt;
    count = count32 > 1000 ? 0 : static_cast<int>(count32);
  } else {
    uint16_t count16 = 0;
    if (TIFFGetField(tif, kPagePlacementTag, &count16, &values) != 1) return std::nullopt;
    count = count16;
  }
  return TPagePlacement::FromValues(values, count);
}

inline bool WritePagePlacement(TIFF* tif, const TPagePlacement& placement) {
  double values[kPagePlacementValues];
  placement.ToValues(values);
  return TIFFSetField(tif, kPagePlacementTag, kPagePlacementValues, values) == 1;
}

}  // namespace zelvan
