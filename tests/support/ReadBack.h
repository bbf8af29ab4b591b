// Reads back what the product wrote, independently of its own code: the pages of a TIFF
// (libtiff) and the text of a PDF (pdftotext). The functions take std::filesystem paths; Qt
// tests get QString overloads that take file names as DecodePath holds them (NativePath.h,
// so a name that is not UTF-8 reaches the system byte for byte).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#ifdef QT_CORE_LIB
#include <QString>

#include "NativePath.h"
#endif

namespace zelvan::test {

// The number of pages (directories) of a TIFF file; -1 when libtiff cannot open it.
int TiffPageCount(const std::filesystem::path& tiff);

struct TPdfTextOptions {
  int FirstPage = 0;    // pdftotext -f; 0: from the first page
  int LastPage = 0;     // pdftotext -l; 0: to the last page
  bool Layout = false;  // -layout: the lines as laid out on the page
  bool Bbox = false;    // -bbox: XHTML with one <word> element and its box per word
  bool Raw = false;     // -raw: in the order the text was written (skewed lines stay whole)
};

// pdftotext's text of the PDF (UTF-8); nullopt when pdftotext cannot be run or fails.
std::optional<std::string> PdfText(const std::filesystem::path& pdf,
                                   const TPdfTextOptions& options = {});

#ifdef QT_CORE_LIB
inline int TiffPageCount(const QString& tiff) {
  return TiffPageCount(std::filesystem::path(EncodePath(tiff).toStdString()));
}

// As above; empty when pdftotext cannot be run or fails.
inline QString PdfText(const QString& pdf, const TPdfTextOptions& options = {}) {
  const std::optional<std::string> text =
      PdfText(std::filesystem::path(EncodePath(pdf).toStdString()), options);
  return text ? QString::fromStdString(*text) : QString();
}
#endif

}  // namespace zelvan::test
