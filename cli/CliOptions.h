// The command line of zelvan-cli: what to do, on which files, and how to report.
#pragma once

#include <QString>
#include <QStringList>

enum class TCliMode {
  WholeRoad,  // FILE...: each PDF to FILE_OCR.pdf beside it
  Tiff,       // --tiff OUT.tif FILE: only the converter's half
  Ocr,        // --ocr IN.tif OUT.pdf: only the recogniser's half, keeping IN.tif
  Help,
  Version,
};

struct TCliOptions {
  TCliMode Mode = TCliMode::WholeRoad;
  bool Quiet = false;
  QString Languages;  // -l/--language: the Tesseract languages of this run ("fra+eng"); empty:
                      // the engine's settings
  QStringList Files;  // WholeRoad: the PDFs named as arguments; Tiff: the one PDF; Ocr: the TIFF
  QString Output;     // Tiff: the TIFF to write; Ocr: the PDF to write
  // WholeRoad only:
  QStringList FileLists;      // lists of further PDFs, in order; "-" is standard input
  bool NulSeparated = false;  // the lists' entries end with NUL bytes, not line ends
  bool SkipExisting = false;  // an existing <name>_OCR.<ext> counts as done, not as refused
  QString Report;             // the file that gets a JSON line per PDF; "-": standard output
};

struct TCliParseResult {
  TCliOptions Options;
  QString Error;  // a usage error when not empty
};

TCliParseResult ParseCliArguments(const QStringList& arguments);  // without the program name

QString CliUsageText();
