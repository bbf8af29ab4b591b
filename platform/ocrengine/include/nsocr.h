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

#define NSOCR_ERROR_FIRST 0x70000000
/* Status answer while background recognition is running. */
#define NSOCR_ERROR_OPERATION_RUNNING 0x7000001B
/* An export the caller could not resolve, or the library is not loaded (binding side). */
#define NSOCR_ERROR_NOT_LOADED 0x70010002

/* Failure codes of the engine itself. */
#define NSOCR_ERROR_INVALID_HANDLE 0x70000002    /* no such object, or of another kind */
#define NSOCR_ERROR_INVALID_PARAMETER 0x70000003 /* null pointer, bad range, bad id */
#define NSOCR_ERROR_UNKNOWN_OPTION 0x70000004    /* Cfg_SetOption: path or value not known */
#define NSOCR_ERROR_CONFIG 0x70000005            /* a settings file unreadable or invalid */
#define NSOCR_ERROR_LANGUAGE_DATA 0x70000006     /* a language pack is missing or broken */
#define NSOCR_ERROR_FILE_OPEN 0x70000007         /* image file missing or unreadable */
#define NSOCR_ERROR_IMAGE_FORMAT 0x70000008      /* empty, damaged or unsupported TIFF */
#define NSOCR_ERROR_NO_IMAGE 0x70000009          /* nothing loaded into the image object */
#define NSOCR_ERROR_BUSY 0x7000000A              /* a background run is still going */
#define NSOCR_ERROR_CANCELLED 0x7000000B         /* final status of a cancelled run */
#define NSOCR_ERROR_RECOGNITION 0x7000000C       /* a page could not be decoded or read */
#define NSOCR_ERROR_NO_PAGES 0x7000000D          /* Svr_SaveToFile: document has no page */
#define NSOCR_ERROR_FILE_EXISTS 0x7000000E       /* Svr_SaveToFile never replaces a file */
#define NSOCR_ERROR_WRITE 0x7000000F             /* the PDF could not be written */
#define NSOCR_ERROR_INTERNAL 0x70000010          /* out of memory or another internal fault */
#define NSOCR_ERROR_NOT_INITIALIZED 0x70000011   /* no engine: Engine_InitializeAdvanced first */

/* Flags of Ocr_ProcessPages. */
#define NSOCR_PROCESS_BACKGROUND 1
#define NSOCR_PROCESS_GET_STATUS 2
#define NSOCR_PROCESS_GET_PROGRESS 3
#define NSOCR_PROCESS_CANCEL 4

/* Svr_Create format: searchable PDF. */
#define NSOCR_SVR_FORMAT_PDF 1

/* Svr_SetDocumentInfo ids: the PDF's document information entries. The producer is the engine's. */
#define NSOCR_INFO_AUTHOR 1
#define NSOCR_INFO_TITLE 2
#define NSOCR_INFO_CREATOR 3
#define NSOCR_INFO_SUBJECT 4
#define NSOCR_INFO_KEYWORDS 5

/* The engine reads NSOCR.conf beside the library (key=value lines, '#' or ';' starts a comment):
 *   languages = deu+eng     Tesseract language packs, joined by '+'
 *   workers   = 0           pages recognised at once; 0 = one per processor core
 *   tessdata  =             folder of the language packs (relative: to the folder of the file
 *                           that names it); empty = Tesseract's default
 * then the user's own file with the same keys, $XDG_CONFIG_HOME/zelvan/NSOCR.conf (else
 * ~/.config/zelvan/NSOCR.conf): a key set there wins. $ZELVAN_LANGUAGES, when set, names the
 * languages of the process's runs and wins over both files.
 * Options of Cfg_SetOption (block type 0), all taking effect at the next use:
 *   "Saver/PDF/ImageLayer"  "1" page image under the text (default), "0" text layer only
 *   "Main/Languages"        as languages above
 *   "Main/Workers"          as workers above
 *   "Main/Tessdata"         as tessdata above
 *   "Recognition/ColourToGray", "Recognition/Despeckle", "Recognition/Threshold",
 *   "Recognition/TextHeight", "Recognition/Deskew", "Recognition/Orientation",
 *   "Recognition/RotatePages", "Recognition/DropSpecks"
 *                           as colour_to_gray, despeckle, threshold, text_height, deskew,
 *                           orientation, rotate_pages and drop_specks in NSOCR.conf (see the
 *                           comments there)
 * Ocr_ProcessPages: the low byte of Flags is the command (0: recognise and return when done,
 * 1 background, 2 status, 3 progress, 4 cancel); higher bits are accepted and ignored. OcrObjCnt
 * is ignored (the worker count comes from the configuration). A finished run adds its pages, in
 * page order, to SvrObj's document; a cancelled run adds none. Final status: 0, or
 * NSOCR_ERROR_CANCELLED, NSOCR_ERROR_LANGUAGE_DATA, or NSOCR_ERROR_RECOGNITION (the pages
 * that could not be read are still added, without text).
 * Svr_NewDocument empties the writer's page list; its document information stays.
 * Svr_SaveToFile writes the PDF complete or not at all: into an unnamed file in the
 * destination's folder that is given its name only once it is written and synced (where the
 * file system has no unnamed files, a hidden part file beside it, removed on failure). It never
 * replaces a file: NSOCR_ERROR_FILE_EXISTS. The new file's permissions are those of any new
 * file (0666 less the umask).
 * Engine_GetLastErrorText: why the most recent failing call of the calling thread failed, as
 * a text for people (English; file names as given), e.g. "No space left on device" or "the
 * language data for 'xyz' is missing: install tesseract-ocr-xyz". Every other export clears
 * it when called, and sets it when it returns a failure code; a status query that answers a
 * run's final failure sets that run's reason (which pages could not be read, and why). Copies
 * at most BufferChars - 1 units and a terminating zero into Buffer (nothing when Buffer is
 * null or BufferChars < 1); returns the text's full length in UTF-16 units, without the zero.
 * File names are decoded from UTF-16 as the programs encode them: a lone surrogate
 * U+DC80..U+DCFF stands for the byte 0x80..0xFF of a name that is not valid UTF-8. */

int32_t Engine_InitializeAdvanced(HCFG* CfgObj, HOCR* OcrObj, HIMG* ImgObj);
int32_t Engine_Uninitialize(void);
int32_t Engine_GetLastErrorText(char16_t* Buffer, int32_t BufferChars);
int32_t Cfg_SetOption(HCFG CfgObj, int32_t BlockType, const char16_t* OptionPath,
                      const char16_t* OptionValue);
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
