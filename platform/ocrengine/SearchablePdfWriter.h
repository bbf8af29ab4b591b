// Writes the searchable PDF: per page the TIFF page's image (its compressed data passed through
// where PDF has the same filter) under an invisible text layer whose words lie on the recognised
// words, so that search, selection and copy work.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "OcrDocument.h"

namespace zelvan::ocr {

// Writes the document and gives it the name `path` only when complete (never replacing a file);
// on failure nothing is left behind and EEngineFailure (NO_PAGES, FILE_EXISTS, WRITE; the text
// says why, e.g. the system's text for ENOSPC) is thrown.
void WriteSearchablePdf(const std::string& path, const std::vector<TDocumentPage>& pages,
                        const std::map<int32_t, std::string>& info, bool imageLayer);

// The content stream operators of one page's text layer (exposed for the writer's tests).
std::string TextLayerContent(const TPageText& text, const TTiffPage& page);

}  // namespace zelvan::ocr
