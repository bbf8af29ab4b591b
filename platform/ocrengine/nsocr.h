/* The C interface of bin/NSOCR.so, the OCR engine the recogniser loads at run time.
 *
 * Handles are opaque 32-bit values owned by the engine. Every function returns a 32-bit
 * result code: a value above NSOCR_ERROR_FIRST (0x70000000) is a failure, everything else
 * (0x70000000 itself included) is success. Texts are zero-terminated UTF-16.
 * No C++ exception ever leaves this interface.
 */
#ifndef ZELVAN_NSOCR_H
#define ZELVAN_NSOCR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t HCFG;
typedef int32_t HOCR;
typedef int32_t HIMG;
typedef int32_t HSVR;

#define NSOCR_ERROR_FIRST ((int32_t)0x70000000)
/* Status answer while background recognition is running. */
#define NSOCR_ERROR_OPERATION_RUNNING ((int32_t)0x7000001B)
/* An export the caller could not resolve, or the library is not loaded (binding side). */
#define NSOCR_ERROR_NOT_LOADED ((int32_t)0x70010002)

/* Flags of Ocr_ProcessPages. */
#define NSOCR_PROCESS_BACKGROUND 1
#define NSOCR_PROCESS_GET_STATUS 2
#define NSOCR_PROCESS_GET_PROGRESS 3
#define NSOCR_PROCESS_CANCEL 4

/* Svr_Create format: searchable PDF. */
#define NSOCR_SVR_FORMAT_PDF 1

int32_t Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj);
int32_t Engine_Uninitialize(void);
int32_t Cfg_SetOption(HCFG CfgObj, int32_t BlockType, const char16_t* OptionPath, const char16_t* OptionValue);
int32_t Svr_Create(HCFG CfgObj, int32_t Format, HSVR* SvrObj);
int32_t Svr_NewDocument(HSVR SvrObj);
int32_t Svr_SetDocumentInfo(HSVR SvrObj, int32_t InfoID, const char16_t* InfoStr);
int32_t Svr_SaveToFile(HSVR SvrObj, const char16_t* FileName);
int32_t Svr_Destroy(HSVR SvrObj);
int32_t Img_LoadFile(HIMG ImgObj, const char16_t* FileName);
/* With NSOCR_PROCESS_BACKGROUND: starts recognising pages PageIndexStart..PageIndexEnd (-1:
 * to the last) in the background, adding each to SvrObj's document, and returns at once.
 * With GET_STATUS: NSOCR_ERROR_OPERATION_RUNNING while running, else the final status.
 * With GET_PROGRESS: 0..100. With CANCEL: asks the background work to stop. */
int32_t Ocr_ProcessPages(HIMG ImgObj, HSVR SvrObj, int32_t PageIndexStart, int32_t PageIndexEnd,
                         int32_t OcrObjCnt, int32_t Flags);

#ifdef __cplusplus
}
#endif
#endif
