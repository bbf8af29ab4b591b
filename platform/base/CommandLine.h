// The one rule by which a command line is split into arguments: StartProcess starts a
// program with its parameters split by it, so a job request's command-line form reaches the
// recogniser as the arguments this rule gives.
#pragma once

#include <QString>
#include <QStringList>

// Splits a command line into arguments: blanks and control characters (codes 1-32) and
// pairs of adjacent double quotes are skipped before each argument; an argument runs to
// the first such character outside quotes; quotes group and are dropped, and cannot be
// escaped. The first empty argument ends the list. Every argument is returned, the
// program path (if the text has one) included.
QStringList SplitArguments(const QString& commandLine);
