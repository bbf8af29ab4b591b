// TPDFToTiff: renders every page of a PDF through the PDF layer (dynapdf.so, loaded at run
// time) into a page container, at a bit depth chosen per page from the images it draws,
// and writes the container as the intermediate multi-page TIFF.
//
// It reports through IRasteriserProgress (RasteriserProgress.h). Failures that carry a
// message are caught and reported there; neither method lets one escape.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "RasteriserProgress.h"
#include "dynapdf.h"

class TPageContainer;
class TDynaPDFLibrary;

// The failure texts for an encrypted file and for nothing to write: the fixed words first,
// then what they mean for the user.
inline const QString kTextEncrypted =
    QStringLiteral("File is encrypted! The file needs a password, which ZELVAN does not ask for");
inline const QString kTextNoImages = QStringLiteral("No Images");
inline const QString kTextNoPages = QStringLiteral("No Images (the PDF has no pages)");

// The PDF engine's text with plain words in front for the common causes ("The PDF is
// damaged (invalid key in dict)"); a text the table does not know is returned unchanged.
QString PlainReason(const QString& engineText);

// True when the document information of the PDF at `source` says that our engine made it
// (its producer, or the creator the recogniser writes): a searchable PDF of ours, which is not
// converted again. False when it says otherwise or cannot be read (the rendering then tells
// why).
bool IsSearchablePdfOfOurs(const QString& source);

class TPDFToTiff {
 public:
  TPDFToTiff();   // Create: an empty rasteriser with an empty page container
  ~TPDFToTiff();  // Destroy: frees the container and every page image in it
  TPDFToTiff(const TPDFToTiff&) = delete;
  TPDFToTiff& operator=(const TPDFToTiff&) = delete;

  // Where progress, notes and rendering failures go, and who is asked whether to stop. Not
  // owned; set before rendering and valid for the object's use. Without it the rasteriser
  // works silently and is never stopped.
  IRasteriserProgress* Progress = nullptr;

  // Appends every page of the PDF at `Source` to the container. True when the whole
  // document was rendered; false when a failure was reported (a failing page as "Page k of
  // n could not be rendered: <reason>"), or, without any report, when Progress asked to
  // stop: that stops the library even inside one page's work. Pages rendered before a
  // failure or a stop stay in the container. A page too large for 300 dpi is rendered at a
  // lower resolution, with a note; a page the library could read only in part (a damaged
  // file) is kept, with a warning naming it.
  bool PDFRenderFromFile(const QString& Source);

  // Writes the container to `NewFileName` as the intermediate TIFF (owner-only, replacing
  // a file of that name); its progress goes to Progress, a failure to `failures`. True when
  // the file was written whole; false after a reported failure ("No Images" for an empty
  // container, with "(the PDF has no pages)" when the document rendered last had none).
  bool SaveTiff(const QString& NewFileName, IRasteriserProgress& failures);

  // The page container, for callers and tests that inspect the rendered pages.
  const TPageContainer& Pages() const;

 private:
  // One page (k of count): edit (stamp on page 1), parse, render, add to the container; a
  // page the library drew without what the file lost is kept with a warning.
  void RenderPage(TDynaPDFLibrary& pdf, int32_t k, int32_t count, TPDFParseInterface& stack);
  static QString PageFailure(int32_t page, int32_t count, const QString& reason);
  // The container's progress handler: passes `per` on as storing or saving progress.
  void OnMViewProgress(int32_t per);
  // The content parser's image callback; `Data` is the rasteriser rendering the page.
  // Keeps the deepest BitsPerPixel of the page in MaxImageBits. Always answers 0.
  static int32_t OnInsertImage(const void* Data, TPDFImage* Image) noexcept;

  std::unique_ptr<TPageContainer> ImageEnMView;
  bool FSaving = false;   // the container's progress is that of writing the TIFF
  bool FNoPages = false;  // the document rendered last was opened and had no pages
  // The largest bit depth per pixel among the images met so far on the current page. Kept
  // per rasteriser and wide enough that every 32-bit depth keeps its exact value.
  int64_t MaxImageBits = 0;
};
