// The recogniser's fixed texts and where its engine lies: what the OCR job, the engine
// session under it and the command line all name.
#pragma once

#include <QString>
#include <cstdint>

// Failure texts the OCR job reports as message 1 (texts with a code get it appended directly,
// then, where the engine tells, the reason in parentheses: "Image load error:1879048199
// (/x/y.tif: No such file or directory)").
inline const QString kTextFileExists = QStringLiteral("Die Datei existiert bereits");
inline const QString kTextUserAbort = QStringLiteral("Anwender Abbruch");
inline const QString kTextCannotLocateEngine = QStringLiteral("Cannot locate NSOCR.dll!");
inline const QString kTextLoadError = QStringLiteral("OCR Load Errorcode:");
inline const QString kTextServerCreateError = QStringLiteral("OCR Server create error:");
inline const QString kTextImageLoadError = QStringLiteral("Image load error:");
inline const QString kTextOcrError = QStringLiteral("OCR error:");
inline const QString kTextSaveError = QStringLiteral("PDF save error:");

// The engine library below `appFolder`: <appFolder>/bin/NSOCR.so.
QString NsocrLibraryPath(const QString& appFolder);

// The three document-information texts the session gives the PDF writer, by information id.
QString DocumentInfoText(int32_t infoID);
