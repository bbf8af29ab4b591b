// The three things zelvan-cli does, each on the same task bodies the two programs run:
// the converter's PDF2Tiff body, the recogniser's Tiff2PDFOCR body, or both in a row.
// Each returns true when its output is in place.
#pragma once

#include <QString>

class TCliReporter;

// Renders `pdf` into the multi-page TIFF `tiff`, which must not exist yet.
bool RunConversionOnly(const QString& pdf, const QString& tiff, TCliReporter& reporter);

// Recognises `tiff` into the searchable PDF `pdf` with the engine below `appFolder`;
// keeps the TIFF.
bool RunRecognitionOnly(const QString& tiff, const QString& pdf, const QString& appFolder,
                        TCliReporter& reporter);

// The whole road: `pdf` to <name>_OCR.<ext> beside it, through a TIFF in the cache folder
// that is gone afterwards on success and failure alike.
bool RunWholeRoad(const QString& pdf, const QString& appFolder, TCliReporter& reporter);

// A one-line reason why `path` cannot be read as an input file; empty when it can.
QString InputFileProblem(const QString& path);
