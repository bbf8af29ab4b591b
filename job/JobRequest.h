// The job request that passes a job from the converter to the recogniser. Inside a process
// it is a TJobRequest; as text it travels only where one process starts or calls the other:
// its command-line form (Source="..." Dest="..." PID="..." I=n) and its line form (one
// name=value per line), with the rules by which either form is read.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>

#include "CommandLine.h"  // SplitArguments, by which the command-line form is read

// The peer token both programs are built with (a build setting, 24 characters).
QString PeerToken();

struct TJobRequest {
  QString Source;          // the intermediate TIFF to recognise
  QString Destination;     // the searchable PDF to write
  QString PeerToken;       // who sent it: our converter sends PeerToken()
  uint32_t ProcessId = 0;  // the sender's process id
};

// The command-line form: Source="<tiff>" Dest="<pdf>" PID="<token>" I=<pid>.
QString FormatJobRequest(const TJobRequest& request);

// The request that entries of either form name (see SplitArguments and SplitLines): the
// fields Source, Dest, PID and I, each by the first entry of its name in any letter case.
// A field that no entry names stays empty (0 for I, also when it is not a number).
TJobRequest ParseJobRequest(const QStringList& entries);

// Splits the line form into entries: CR, LF and CR LF end a line; a zero character ends
// the text; nothing is trimmed or unquoted. A final line break adds no empty entry.
QStringList SplitLines(const QString& text);

// The value of the first entry whose name (the part before its first "=") equals `name`
// without regard to letter case; the whole rest after that "=". Empty when none matches.
QString LookupValue(const QStringList& entries, const QString& name);

// True only when `value` equals the peer token exactly (length and case included).
bool IsPeerToken(const QString& value);
