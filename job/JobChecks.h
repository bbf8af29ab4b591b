// Checks made before a job starts, so that a file that cannot be converted, or an output
// that cannot be written, is refused at once with one clear line rather than after minutes
// of rendering. Each returns an English text for the user, or the empty text when there is
// nothing to object to. Paths are as DecodePath gives them (see NativePath.h).
#pragma once

#include <QString>

#include "SystemError.h"  // SystemErrorText, which callers of these checks use too

// Why `path` cannot be a job's source: empty name, missing, not a regular file (a folder,
// a pipe, a device or a socket, also behind a link: reading those may never end), or not
// readable. The text names the file as `shownAs` (the whole path when empty): a log line
// that already shows the path can name just the file.
QString SourceFileProblem(const QString& path, const QString& shownAs = {});

// Why a new file cannot be created at `path`: its folder is missing or not writable (a
// read-only folder or file system), or its name is longer than the file system allows.
// Whether something already stands at `path` is PathTaken's question.
QString DestinationProblem(const QString& path);

// True when anything stands at `path`, a dangling link included.
bool PathTaken(const QString& path);

// Why `path` cannot travel in a job request: the request quotes each path in double
// quotes and has no escape, so a path holding one would end early and could add fields.
// `what` names the path for the user ("the file name", "the cache folder").
QString RequestPathProblem(const QString& path, const QString& what);

// The cache folder a job's TIFF goes into: usable (GetCacheFolder) and a path the job
// request can carry. Empty, with the reason in `problem`, otherwise.
QString JobCacheFolder(QString& problem);
