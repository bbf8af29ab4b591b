// The three things zelvan-cli does, each on the same jobs the two programs run: the
// converter's rendering into a TIFF, the recogniser's OCR job, or both in a row.
// Paths are as DecodePath gives them (see NativePath.h); they reach the system only
// through EncodePath.
//
// Each Run function first checks what it can before any work and refuses with one line
// ("zelvan-cli: ...") when something stands in the way; otherwise it reports through the
// reporter, one line for the outcome of a failed or interrupted file. Each returns whether
// its output is in place.
#pragma once

#include <QString>
#include <QStringList>

class TCliReporter;
class TRoadBatch;

// What became of one file on the whole road, for the batch report.
struct TRoadOutcome {
  enum class TStatus { Written, Skipped, Failed };
  TStatus Status = TStatus::Failed;
  int Pages = 0;         // the source's pages; 0 when it was not opened
  QString Error;         // the failure as the user was shown it; empty unless Failed
  QStringList Warnings;  // pages kept without content the damaged source lost, as shown
};

// Renders `pdf` into the multi-page TIFF `tiff`, which must not exist yet.
bool RunConversionOnly(const QString& pdf, const QString& tiff, TCliReporter& reporter);

// Recognises `tiff` into the searchable PDF `pdf` with the engine below `appFolder`;
// keeps the TIFF.
bool RunRecognitionOnly(const QString& tiff, const QString& pdf, const QString& appFolder,
                        TCliReporter& reporter);

// The whole road: `pdf` to <name>_OCR.<ext> beside it, through a TIFF in the cache folder
// that has no name there (or, where the file system cannot do that, one that is removed
// afterwards), so that nothing is left behind even when the process is killed. The engine
// and the roads of the next files are `batch`'s (CliRoad.h). With `skipExisting`, a file
// whose destination exists already is skipped with an info line.
TRoadOutcome RunWholeRoad(const QString& pdf, TRoadBatch& batch, bool skipExisting,
                          TCliReporter& reporter);

