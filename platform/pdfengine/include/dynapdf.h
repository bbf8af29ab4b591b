/* The C interface of dynapdf.so, the PDF layer the rasteriser loads at run time.
 *
 * Every function except pdfNewPDF takes the instance as its first argument. Texts ending
 * in W are zero-terminated UTF-16. Results are 32-bit signed; a negative result is a
 * failure. Errors are also reported to the registered error callback: when the callback
 * returns non-zero, the call in progress stops and fails. No C++ exception ever leaves
 * this interface, and none may be thrown through it by a callback.
 *
 * Threading: one instance is used by one thread at a time; instances are independent.
 */
#ifndef ZELVAN_DYNAPDF_H
#define ZELVAN_DYNAPDF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* PPDF; /* an instance, made by pdfNewPDF, destroyed by pdfDeletePDF */

/* Error callback. ErrMessage is UTF-8 and valid only during the call. Return 0 to let the
 * library go on where it can, non-zero to stop the call in progress (it then fails). */
typedef int32_t (*TErrorProc)(const void* Data, int32_t ErrCode, const char* ErrMessage,
                              int32_t ErrType);

/* ErrType of a report. An error (E_ERROR) is a failure of the call. A warning (E_WARNING)
 * tells of content the library skipped or repaired while the call still did its work: a
 * page rendered without an image or part of its content that a damaged file lost. Its
 * ErrCode is PDF_WARN_DAMAGED; answering it non-zero makes the call fail all the same. */
#define E_ERROR 0
#define E_WARNING 0x02000000
#define PDF_WARN_DAMAGED 1

/* Cancel callback: answers non-zero when the caller wants the call in progress stopped. It
 * is called from a thread of the library's own (and from the calling thread), several times
 * a second while a long call runs, so it must be thread-safe and quick. */
typedef int32_t (*TCancelProc)(const void* Data);

/* What the content parser reports of an image the page draws. */
typedef struct TPDFImage {
  uint32_t Width;
  uint32_t Height;
  uint32_t BitsPerComponent;
  uint32_t NumComponents;
  uint32_t BitsPerPixel; /* BitsPerComponent x NumComponents; 1 for masks and stencils */
  int32_t ImageMask;     /* non-zero for a stencil mask */
} TPDFImage;

typedef int32_t (*TInsertImage)(const void* Data, TPDFImage* Image);

/* The content parser's callback record: 63 slots, of which this layer calls InsertImage
 * (slot 0) only; the rest are reserved and must be null. */
typedef struct TPDFParseInterface {
  TInsertImage InsertImage;
  void* Reserved[62];
} TPDFParseInterface;

/* Pixel formats and output format of pdfRenderPageToImageW. */
enum { pxf1Bit = 0, pxfGray = 1, pxfRGB = 2 };
enum { ifmTIFF = 0 };
/* Code page of pdfSetFontW. */
enum { cp1252 = 2 };

/* The password codes of pdfOpenImportFileW (negative as int32_t). */
#ifdef __cplusplus
#define PDF_ERR_PASSWORD_FIRST (static_cast<int32_t>(0xBFFFFF4Bu))
#define PDF_ERR_PASSWORD_LAST (static_cast<int32_t>(0xBFFFFF4Eu))
#else
#define PDF_ERR_PASSWORD_FIRST ((int32_t)0xBFFFFF4B)
#define PDF_ERR_PASSWORD_LAST ((int32_t)0xBFFFFF4E)
#endif
/* The result of a call that the cancel callback stopped; it is not reported as an error. */
#define PDF_ERR_CANCELLED (-8)

PPDF pdfNewPDF(void);
void pdfDeletePDF(PPDF pdf);
int32_t pdfSetOnErrorProc(PPDF pdf, const void* Data, TErrorProc ErrProc);
/* Registers the cancel callback (null: none). pdfEditPage, pdfParseContent and
 * pdfRenderPageToImageW ask it while they work, and stop within a few hundredths of a
 * second of its first non-zero answer: they then return PDF_ERR_CANCELLED without an error
 * report, and no image is kept. Once it has answered non-zero, those calls stop at once. */
int32_t pdfSetCancelProc(PPDF pdf, const void* Data, TCancelProc CancelProc);
int32_t pdfCreateNewPDFW(PPDF pdf, const char16_t* OutPDF);
int32_t pdfSetImportFlags(PPDF pdf, uint32_t Flags);
int32_t pdfSetImportFlags2(PPDF pdf, uint32_t Flags);
/* Opens the file to import. Negative on failure, reported with the PDF engine's own text;
 * one of the four password codes, without a report, when the file is encrypted and the
 * password (8-bit, zero-terminated) does not open it. A file that needs only an owner
 * password opens. */
int32_t pdfOpenImportFileW(PPDF pdf, const char16_t* FileName, int32_t PwdType,
                           const char* Password);
/* Entries of the document information (pdfGetInDocInfo). */
enum { diAuthor = 0, diCreator = 1, diKeywords = 2, diProducer = 3, diSubject = 4, diTitle = 5 };
/* The open import file's document information entry DInfo: *Value points to its text as
 * zero-terminated UTF-16, which stays the library's until the next call. Returns its length in
 * UTF-16 units, 0 (and an empty text) when the file has no such entry, negative when no file
 * is open or DInfo is unknown. */
int32_t pdfGetInDocInfo(PPDF pdf, int32_t DInfo, const char16_t** Value);
/* Imports all pages of the open file from DestPage on, scaled by the factors. */
int32_t pdfImportPDFFile(PPDF pdf, int32_t DestPage, double ScaleFactX, double ScaleFactY);
int32_t pdfCloseImportFile(PPDF pdf);
/* Form fields and other annotations become part of what the pages draw. */
int32_t pdfFlattenForm(PPDF pdf);
int32_t pdfGetPageCount(PPDF pdf);
/* Opens page PageNum (from 1) for the calls below, until pdfEndPage. */
int32_t pdfEditPage(PPDF pdf, int32_t PageNum);
/* The open page's size as displayed (rotation applied), in points. */
double pdfGetPageWidth(PPDF pdf);
double pdfGetPageHeight(PPDF pdf);
int32_t pdfSetFontW(PPDF pdf, const char16_t* Name, int32_t Style, double Size, int32_t Embed,
                    int32_t CP);
/* Writes AText on the open page at (PosX, PosY), in points from its lower-left corner. */
int32_t pdfWriteTextW(PPDF pdf, double PosX, double PosY, const char16_t* AText);
/* The resolution setting, in dpi: 150. */
int32_t pdfGetResolution(PPDF pdf);
/* Runs the open page's content, annotations included, and calls Stack->InsertImage for every
 * image drawn (inside form XObjects, patterns and appearances too), on the calling thread. */
int32_t pdfParseContent(PPDF pdf, const void* UserData, TPDFParseInterface* Stack, int32_t Flags);
int32_t pdfEndPage(PPDF pdf);
/* Renders page PageNum, with its annotations and written text, at Resolution dpi into a
 * TIFF file in memory (OutFile empty) in the pixel format PixFmt; Width and Height are the
 * page's size in points. When the page's content (read by this call or by pdfParseContent
 * since pdfEditPage of the page) was damaged and the library drew the page without what it
 * could not read, the image is kept and one E_WARNING report says so, with the engine's
 * first word of it. The TIFF states the resolution; it is uncompressed, 24-bit RGB,
 * 8-bit gray (min-is-black) or 1-bit (min-is-white, a gray rendering thresholded at 128, not
 * dithered); a page asked for in RGB whose pixels carry no colour (no pixel's channels more
 * than 10 apart) is given in 8-bit gray. Its pixel size is the displayed page scaled by Resolution/72, rounded outwards.
 * A page that would be larger than 32000 pixels a side or 150 megapixels at Resolution is
 * rendered at the highest whole resolution below it that fits, which the TIFF states; one
 * that does not fit even at 1 dpi is refused (reported). A page whose only mark (besides
 * written text) is one image drawn upright or by quarter turns over the whole page, at 72 to
 * 600 dpi of its own, is rendered at the image's resolution instead, its pixels on the
 * image's pixels, whatever Resolution says. When that image is a baseline JPEG, gray or
 * colour as PixFmt asks, drawn upright with nothing written on the page, the TIFF's one strip
 * is the JPEG's own data (compression 7) instead of its rendering. */
int32_t pdfRenderPageToImageW(PPDF pdf, int32_t PageNum, const char16_t* OutFile,
                              uint32_t Resolution, int32_t Width, int32_t Height, int32_t Flags,
                              int32_t PixFmt, int32_t Filter, int32_t Format);
/* The last rendered image; the memory stays the library's until pdfFreeImageBuffer, the
 * next render or pdfDeletePDF. Null (and BufSize 0) when there is none. */
const uint8_t* pdfGetImageBuffer(PPDF pdf, uint32_t* BufSize);
void pdfFreeImageBuffer(PPDF pdf);
int32_t pdfFreePDF(PPDF pdf);

#ifdef __cplusplus
}
#endif
#endif
