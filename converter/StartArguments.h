// The converter's command line: `zelvan [FILE.pdf]`. The first file named is taken as if it
// had been dropped on the window: by this converter, or by the one already running.
#pragma once

#include <QString>
#include <QStringList>

struct TStartArguments {
  QString File;       // the first file named, as an absolute path; empty when none
  bool Help = false;  // -h or --help
  QString Error;      // a usage error when not empty
};

// `arguments` without the program name and without the toolkit's own options; their bytes as
// DecodePath gives them. A relative file is taken against `currentFolder`, a file:// URL
// (as some file managers hand over) as its local path. "--" ends the options.
TStartArguments ParseStartArguments(const QStringList& arguments, const QString& currentFolder);

QString StartUsageText();
