// TPDFToTiff: renders every page of a PDF through the PDF layer (dynapdf.so, loaded at run
// time) into a page container, at a bit depth chosen per page from the images it draws,
// and writes the container as the intermediate multi-page TIFF.
//
// Reports go to `task` as converter messages: 1 text (the source path, failure texts),
// 2 page count, 3 page number or container progress. Failures that carry a message are
// caught and reported here; neither method lets one escape.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "OmniTask.h"
#include "dynapdf.h"

class TPageContainer;

class TPDFToTiff {
 public:
  TPDFToTiff();   // Create: an empty rasteriser with an empty page container
  ~TPDFToTiff();  // Destroy: frees the container and every page image in it
  TPDFToTiff(const TPDFToTiff&) = delete;
  TPDFToTiff& operator=(const TPDFToTiff&) = delete;

  // The worker task converter messages go through. Not owned; set before rendering and
  // valid for the object's use.
  IOmniTask* task = nullptr;

  // Appends every page of the PDF at `Source` to the container. True when the whole
  // document was rendered; false when a failure was reported as message 1.
  bool PDFRenderFromFile(const QString& Source);

  // Writes the container to `NewFileName` as the intermediate TIFF (owner-only, replacing
  // a file of that name); failures go to `task` as message 1.
  void SaveTiff(const QString& NewFileName, IOmniTask& task);

  // The page container, for callers and tests that inspect the rendered pages.
  const TPageContainer& Pages() const;

 private:
  // The container's progress handler: sends `per` as message 3 through `task`.
  void OnMViewProgress(int32_t per);
  // The content parser's image callback; `Data` is the rasteriser rendering the page.
  // Keeps the deepest BitsPerPixel of the page in MaxImageBits. Always answers 0.
  static int32_t OnInsertImage(const void* Data, TPDFImage* Image) noexcept;

  std::unique_ptr<TPageContainer> ImageEnMView;
  // The largest bit depth per pixel among the images met so far on the current page. Kept
  // per rasteriser and wide enough that every 32-bit depth keeps its exact value.
  int64_t MaxImageBits = 0;
};
