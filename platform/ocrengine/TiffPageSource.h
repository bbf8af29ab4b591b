// The pages of a multi-page TIFF: their tags, their compressed data for the PDF and their pixels
// for recognition. The file stays open (not in memory) while the document lives; every reader
// gets its own position, so pages can be read from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PagePlacement.h"

struct Pix;

namespace zelvan::ocr {

struct TPixDeleter {
  void operator()(Pix* pix) const;
};
using TPixPtr = std::unique_ptr<Pix, TPixDeleter>;

// How a page's image goes into the PDF.
enum class TImageCoding {
  Group4,   // the strip as it stands, /CCITTFaxDecode
  Jpeg,     // the strip (behind the file's JPEG tables, when it has them), /DCTDecode
  Indexed,  // a palette page's Deflate strip as it stands, /FlateDecode, /Indexed /DeviceRGB
  Jpx,      // a JPEG 2000 strip (JP2 file or codestream) as it stands, /JPXDecode
  Decoded   // anything else: decoded and stored losslessly by the writer
};

struct TTiffPage {
  uint32_t Width = 0;
  uint32_t Height = 0;
  double XDpi = 300;
  double YDpi = 300;
  uint16_t BitsPerSample = 1;
  uint16_t SamplesPerPixel = 1;
  uint16_t Photometric = 0;
  uint16_t Compression = 1;
  TImageCoding Coding = TImageCoding::Decoded;
  uint64_t DirectoryOffset = 0;  // where the page's IFD is, to go there directly
  uint64_t StripOffset = 0;      // the single strip of a pass-through page
  uint64_t StripBytes = 0;
  std::string JpegTables;  // tables a JPEG strip refers to; empty when it holds its own
  std::string Palette;     // an Indexed page's colours, R G B bytes each, in index order
  // The PDF page and where the image lies on it: the page's own placement tag (a scan kept in
  // its own grid, turned, shifted or cropped by its page), else the whole page at the image's
  // resolution.
  zelvan::TPagePlacement Placement;
  bool Placed = false;  // from the tag
};

class TTiffDocument {
 public:
  // Opens and checks every page; throws EEngineFailure (IMAGE_FORMAT, FILE_OPEN) on failure.
  static std::shared_ptr<TTiffDocument> Load(const std::string& path);
  ~TTiffDocument();
  TTiffDocument(const TTiffDocument&) = delete;
  TTiffDocument& operator=(const TTiffDocument&) = delete;

  size_t PageCount() const { return FPages.size(); }
  const TTiffPage& Page(size_t index) const { return FPages.at(index); }

  // The bytes of the page's image stream for Group4, Jpeg, Indexed and Jpx pages, exactly as the
  // PDF holds them.
  std::string ReadPassThroughData(size_t index) const;

  // The page's pixels: 1 bit (1 = black), 8 bit gray or 32 bit colour (palette pages too), with
  // its resolution.
  // Throws EEngineFailure (RECOGNITION) when the data cannot be decoded.
  TPixPtr DecodePage(size_t index) const;

  // The whole factor by which DecodeForRecognition reduces the page: 1 for a page of at most
  // `maxPixels` pixels, else the least factor that brings it within them (for JPEG 2000 data
  // the least power of two: its own resolution levels are read). A JPEG page (gray or YCbCr)
  // scanned at twice `readDpi` or more (0: none) is read at least at the largest reduction by
  // 2, 4 or 8 that keeps it at `readDpi` or above, which libjpeg decodes directly.
  int RecognitionFactor(size_t index, uint64_t maxPixels, int readDpi = 0) const;
  // The page's pixels for recognition: DecodePage's for a page of at most `maxPixels` pixels;
  // a larger page is read reduced by RecognitionFactor, a band of rows at a time, so that it is
  // never held whole: each pixel the mean of a factor x factor block of the page (cut at its
  // right and bottom edges), 8 bit gray for bilevel and gray pages, 32 bit for colour ones, its
  // resolution divided by the factor. JPEG 2000 data is read at the reduced resolution level it
  // holds (its wavelet's low-pass rather than a block's mean), as far as it has such levels,
  // and the rest reduced by block means. A JPEG page reduced by 2, 4 or 8 for `readDpi` is
  // decoded at that size by libjpeg (its reduced transform rather than a block's mean), never
  // whole. Throws as DecodePage.
  TPixPtr DecodeForRecognition(size_t index, uint64_t maxPixels, int readDpi = 0) const;

 private:
  struct TPageReader;
  explicit TTiffDocument(int fd, uint64_t size) : FFd(fd), FSize(size) {}
  std::string ReadBytes(uint64_t offset, uint64_t count) const;
  // A JPEG 2000 page's pixels (8 bit gray or 32 bit colour) reduced by 2^levels, or by less
  // where its data holds fewer resolution levels; `levels` becomes the reduction made.
  TPixPtr DecodeJpx(size_t index, int& levels) const;

  int FFd;
  uint64_t FSize;
  std::vector<TTiffPage> FPages;
};

}  // namespace zelvan::ocr
