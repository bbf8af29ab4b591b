// What zelvan-cli checks before a file takes the whole road, and the absolute paths its runs
// work with. Paths are as DecodePath gives them (see NativePath.h).
#pragma once

#include <QString>

// Why the whole road cannot take `pdf`: the source itself, its path in the job request, or
// the destination <name>_OCR.<ext> beside it. Empty when nothing stands in the way. With
// `skipExisting`, a regular file at the destination is no problem: `*done` is set instead
// (a folder or a dangling link there is still refused).
QString WholeRoadProblem(const QString& pdf, bool skipExisting = false, bool* done = nullptr);

// `path` made absolute against the current folder; unchanged when that cannot be found.
QString AbsolutePath(const QString& path);
