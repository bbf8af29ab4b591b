// The exports of the OCR engine bin/NSOCR.so (declared in nsocr.h) that its users load at run
// time, each named once. TNsocrExports holds one typed pointer per export, nullptr until it is
// resolved (see ExportTable.h).
#pragma once

#include "ExportTable.h"
#include "nsocr.h"

#define ZELVAN_NSOCR_EXPORTS(X) \
  X(Engine_InitializeAdvanced)  \
  X(Engine_Uninitialize)        \
  X(Engine_GetLastErrorText)    \
  X(Cfg_SetOption)              \
  X(Svr_Create)                 \
  X(Svr_NewDocument)            \
  X(Svr_SetDocumentInfo)        \
  X(Svr_SaveToFile)             \
  X(Svr_Destroy)                \
  X(Img_LoadFile)               \
  X(Ocr_ProcessPages)

ZELVAN_EXPORT_TABLE(TNsocrExports, ZELVAN_NSOCR_EXPORTS)
