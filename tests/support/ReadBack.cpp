/*
 * Reads back what the product wrote using outside code: libtiff counts a TIFF's directories, and
 * pdftotext, run through RunProgram, writes a PDF's text to standard output, where it is captured.
 * Each option adds one pdftotext flag, and a zero page leaves that end of the range open.
 */
#include "ReadBack.h"

#include <tiffio.h>

#include <vector>

#include "RunProgram.h"

namespace zelvan::test {

int TiffPageCount(const std::filesystem::path& tiff) {
  TIFF* file = TIFFOpen(tiff.c_str(), "r");
  if (file == nullptr) return -1;
  const int pages = static_cast<int>(TIFFNumberOfDirectories(file));
  TIFFClose(file);
  return pages;
}

std::optional<std::string> PdfText(const std::filesystem::path& pdf,
                                   const TPdfTextOptions& options) {
  std::vector<std::string> args = {"pdftotext"};
  if (options.FirstPage > 0) args.insert(args.end(), {"-f", std::to_string(options.FirstPage)});
  if (options.LastPage > 0) args.insert(args.end(), {"-l", std::to_string(options.LastPage)});
  if (options.Layout) args.push_back("-layout");
  if (options.Bbox) args.push_back("-bbox");
  if (options.Raw) args.push_back("-raw");
  // The output name "-" makes pdftotext write to standard output, which RunProgram collects.
  args.insert(args.end(), {pdf.string(), "-"});
  std::string text;
  if (RunProgram(args, &text) != 0) return std::nullopt;
  return text;
}

}  // namespace zelvan::test
