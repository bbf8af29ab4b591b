// The job request that passes a job from the converter to the recogniser, in its
// command-line form (Source="..." Dest="..." PID="..." I=n) and its line form (one
// name=value per line), with the rules by which either form is read.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

// The peer token both programs are built with (a build setting, 24 characters).
QString PeerToken();

// The command-line form: Source="<tiff>" Dest="<pdf>" PID="<token>" I=<pid>.
QString FormatJobRequest(const QString& source, const QString& dest, const QString& token,
                         uint32_t processId);

// Splits a command line into arguments: blanks and control characters (codes 1-32) and
// pairs of adjacent double quotes are skipped before each argument; an argument runs to
// the first such character outside quotes; quotes group and are dropped, and cannot be
// escaped. The first empty argument ends the list. Every argument is returned, the
// program path (if the text has one) included.
QStringList SplitArguments(const QString& commandLine);

// Splits the line form into entries: CR, LF and CR LF end a line; a zero character ends
// the text; nothing is trimmed or unquoted. A final line break adds no empty entry.
QStringList SplitLines(const QString& text);

// The value of the first entry whose name (the part before its first "=") equals `name`
// without regard to letter case; the whole rest after that "=". Empty when none matches.
QString LookupValue(const QStringList& entries, const QString& name);

// True only when `value` equals the peer token exactly (length and case included).
bool IsPeerToken(const QString& value);
