// The exports of the PDF layer dynapdf.so (declared in dynapdf.h) that its users load at run
// time, each named once. TDynaPdfExports holds one typed pointer per export, nullptr until it
// is resolved (see ExportTable.h).
#pragma once

#include "ExportTable.h"
#include "dynapdf.h"

#define ZELVAN_DYNAPDF_EXPORTS(X) \
  X(pdfNewPDF)                    \
  X(pdfDeletePDF)                 \
  X(pdfSetOnErrorProc)            \
  X(pdfSetCancelProc)             \
  X(pdfCreateNewPDFW)             \
  X(pdfSetImportFlags)            \
  X(pdfSetImportFlags2)           \
  X(pdfOpenImportFileW)           \
  X(pdfGetInDocInfo)              \
  X(pdfImportPDFFile)             \
  X(pdfCloseImportFile)           \
  X(pdfFlattenForm)               \
  X(pdfGetPageCount)              \
  X(pdfEditPage)                  \
  X(pdfGetPageWidth)              \
  X(pdfGetPageHeight)             \
  X(pdfSetFontW)                  \
  X(pdfWriteTextW)                \
  X(pdfGetResolution)             \
  X(pdfParseContent)              \
  X(pdfEndPage)                   \
  X(pdfRenderPageToImageW)        \
  X(pdfGetImageBuffer)            \
  X(pdfFreeImageBuffer)           \
  X(pdfFreePDF)

ZELVAN_EXPORT_TABLE(TDynaPdfExports, ZELVAN_DYNAPDF_EXPORTS)
