// Path, naming and process routines both programs share. They keep no state, report
// failure only through their result (an empty text, false) and never show anything.
// Paths are native: "/" separates folders, ":" is an ordinary character, and folder paths
// come without a trailing separator, so callers append "/" and a name.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

// A new random UUID as 36 upper-case hexadecimal digits in groups 8-4-4-4-12, no braces.
QString NewGuidName();

// The system temporary folder ($TMPDIR, else /tmp), without a trailing separator.
QString GetTempFolder();

// Where the cache folder is, per user and on disk (its TIFFs reach hundreds of MB):
// "$XDG_CACHE_HOME/ZELVANCache" when XDG_CACHE_HOME is an absolute path, else
// "$HOME/.cache/ZELVANCache" when $HOME is an existing folder, else
// "<temporary folder>/ZELVANCache-<uid>". Creates nothing.
QString CacheFolderPath();

// The cache folder (CacheFolderPath), created owner-only with its missing parents when
// missing; our own folder found open to others is made owner-only. Empty when it cannot be
// created or made private, or when what stands there is not a real folder owned by this
// user (another user's folder, a planted link): that is never used. Then `problem`, when
// given, receives the reason for the user (it is emptied on success).
QString GetCacheFolder(QString* problem = nullptr);

// The user's private runtime folder ($XDG_RUNTIME_DIR) when it is set and exists, for the
// programs' local sockets; empty otherwise.
QString GetRuntimeFolder();

// Makes `path` a folder private to this user: created owner-only with its missing parents,
// loose modes of our own folder tightened to 0700. Returns why that failed, or the empty
// text; `what` names the folder for the user ("the cache folder").
QString PrivateFolderProblem(const QString& path, const QString& what);

// The folder of the running program's file as the system reports it (not argv[0]).
QString GetAppFolder();

// The text without one trailing separator ("/"); the root "/" becomes the empty text.
QString StripTrailingBackslash(const QString& path);

// The file name with `suffix` inserted between its base name and its extension.
QString AddFileNameSuffix(const QString& fileName, const QString& suffix);

// The extensions (lower case, without the dot) by which a file is taken for an image that
// the converter reads as a one-page document: PNG, JPEG, TIFF, BMP, GIF, JPEG 2000, PNM...
const QStringList& ImageFileExtensions();

// True when the name part of `fileName` ends in one of ImageFileExtensions, in any case.
bool IsImageFileName(const QString& fileName);

// The searchable PDF made from `source`: AddFileNameSuffix with "_OCR" beside it, except for
// an image file, whose whole name gets "_OCR.pdf": "photo.png" gives "photo.png_OCR.pdf", a
// PDF named as one, and not the name that "photo.pdf" beside it gives.
QString SearchablePdfName(const QString& source);

// Starts `program` (run exactly as given, never looked up or split at blanks) with
// `parameters` split into arguments by SplitArguments (CommandLine.h), detached: it is
// not waited for and leaves no zombie. No shell is involved. `showCommand` has no effect
// here. False when the program cannot be started (missing, not executable).
bool StartProcess(const QString& program, const QString& parameters, uint16_t showCommand);

// Show commands callers pass to StartProcess.
constexpr uint16_t SW_SHOWNORMAL = 1;
