// TPageContainer: the page images of one conversion job, in page order, each with its
// image parameters, and the writer of the multi-page TIFF that carries them.
//
// Pages are encoded into their final form as they are added (bilevel pages as CCITT Group 4,
// palette pages losslessly as Deflate with their colour map, all others as baseline JPEG at
// quality 80; a page that comes as one complete JPEG stream, a scan's own, or as JPEG 2000 data,
// is kept as it came) and
// only the compressed bytes are kept, in an unnamed owner-only temporary file, so memory does not
// grow with the page count. SaveToFileTIFF copies those bytes into the TIFF without encoding them
// again.
//
// Failures raise EZelvanError with a text for the user.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "PageLimits.h"
#include "PagePlacement.h"

// The TIFF compression a page is written with.
enum class TIOTIFFCompression { ioTIFF_G4FAX, ioTIFF_JPEG, ioTIFF_Deflate };

// The parameters of one page image.
struct TIOParams {
  int32_t BitsPerSample = 0;    // 1 (bilevel) or 8; a palette page's index: 1, 2, 4 or 8
  int32_t SamplesPerPixel = 0;  // 1 (bilevel, gray, palette) or 3 (colour)
  bool Palette = false;         // indices into a colour map
  int32_t Width = 0;            // pixels
  int32_t Height = 0;           // pixels
  int32_t DpiX = 300;           // whole dots per inch
  int32_t DpiY = 300;
  TIOTIFFCompression TIFF_Compression = TIOTIFFCompression::ioTIFF_JPEG;
  int32_t TIFF_JPEGQuality = 80;

  bool operator==(const TIOParams&) const = default;
};

class TPageStore;

class TPageContainer {
 public:
  // The resolution given to a direction that states none, or less than 2 dpi.
  static constexpr int32_t kDefaultDpi = 300;
  // The JPEG quality pages are held in.
  static constexpr int32_t kJPEGQuality = 80;
  // Largest page accepted from a buffer: the product's page limit, so that every page the
  // container writes is one the recogniser reads.
  static constexpr uint32_t kMaxSide = static_cast<uint32_t>(zelvan::kMaxPageSide);
  static constexpr uint64_t kMaxPixels = static_cast<uint64_t>(zelvan::kMaxPagePixels);

  TPageContainer();
  ~TPageContainer();
  TPageContainer(const TPageContainer&) = delete;
  TPageContainer& operator=(const TPageContainer&) = delete;

  // Progress of LoadFromBuffer and SaveToFileTIFF: after item i (from 0) of n, i*100/n.
  std::function<void(int32_t per)> OnProgress;

  // Appends every image of a TIFF held in `buffer`, in the buffer's order. A buffer that
  // holds no TIFF adds nothing and is not a failure; a damaged or oversized TIFF raises
  // (the images of the buffer before the damaged one stay added).
  void LoadFromBuffer(const uint8_t* buffer, std::size_t size);

  // Writes all pages, in order, as one little-endian multi-page TIFF, replacing a file of
  // that name; a new file is readable and writable by its owner only.
  void SaveToFileTIFF(const QString& fileName);
  // Writes `count` pages from page `first` (from 0) in the same way, without progress reports;
  // the container is only read, so pages can be handed on while more are being added by the
  // same thread.
  void SavePagesToFileTIFF(const QString& fileName, int32_t first, int32_t count) const;

  int32_t ImageCount() const { return static_cast<int32_t>(FPages.size()); }
  int32_t ParamsCount() const { return ImageCount(); }
  // The parameters of page `index` (from 0). The compression settings must stay those the
  // page is held in: Deflate for palette pages, else G4 for 1 bit per sample, JPEG quality 80
  // otherwise.
  TIOParams& Params(int32_t index);
  const TIOParams& Params(int32_t index) const;

  // Removes every page.
  void Clear();

 private:
  struct TPage {
    TIOParams Params;
    uint64_t Offset = 0;  // of the encoded strip in the store
    uint64_t Size = 0;
    // How a colour page's JPEG holds its colour: YCbCr with these luma sampling factors, or
    // RGB as it is (a JPEG kept as it came).
    uint16_t Photometric = 6;  // PHOTOMETRIC_YCBCR
    uint16_t SubsamplingH = 2, SubsamplingV = 2;
    // JPEG 2000 data as it came (a scan's own), held as the JPEG pages are.
    bool Jpx = false;
    // A palette page's colour map: 2^bits reds, then greens, then blues, 16 bits each.
    std::vector<uint16_t> ColourMap;
    // Where the image lies on its page, when it is a scan kept in its own grid.
    std::optional<zelvan::TPagePlacement> Placement;
  };
  void Progress(std::size_t done, std::size_t count) const;
  void WriteTiff(const QString& fileName, std::size_t first, std::size_t count, bool report) const;

  std::vector<TPage> FPages;
  std::unique_ptr<TPageStore> FStore;
};
