// What zelvan-cli checks before a file takes the whole road, and the absolute paths its runs
// work with. Paths are as DecodePath gives them (see NativePath.h).
#pragma once

#include <QString>

// Why the whole road cannot take `pdf`: the source itself, its path in the job request, a
// source that is already a searchable PDF of ours, or the destination (SearchablePdfName)
// beside it. Empty when nothing stands in the way. With `skipExisting`, a searchable PDF of
// ours, or a regular file at the destination, is no problem: `*skipped` gets the line that
// says why the file counts as done instead (a folder or a dangling link at the destination
// is still refused).
QString WholeRoadProblem(const QString& pdf, bool skipExisting = false, QString* skipped = nullptr);

// Why the engine below `appFolder` cannot read the languages it is set to (its installed
// settings, the user's, the run's): the packs whose files are missing, with the Debian packages
// that provide them. Empty when none is missing, and when the settings themselves are the
// problem: the engine says why as it starts.
QString MissingLanguagesProblem(const QString& appFolder);

// `path` made absolute against the current folder; unchanged when that cannot be found.
QString AbsolutePath(const QString& path);
