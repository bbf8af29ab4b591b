/*
 * Turns zelvan-cli's argument list into options, a mode and at most one error line, and holds the
 * help text. ParseCliArguments makes one pass that sets flags, takes option values and gathers
 * positional arguments; the first problem met there returns at once. Only then is the mode chosen:
 * help, then version, then --tiff or --ocr, else the whole road. The checks that need the whole
 * line, such as an option that does not go with the mode or a wrong count of files, come after
 * that choice.
 */
#include "CliOptions.h"

#include <fcntl.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>

#include "EngineConfig.h"
#include "JobChecks.h"
#include "NativePath.h"

namespace {

// Means standard input both as a positional argument and as the value of --files-from.
const QString kStandardInput = QStringLiteral("-");

// The options that only the whole road takes, for the message that refuses them elsewhere.
bool IsWholeRoadOnly(const QString& argument) {
  // The first of these is remembered, whatever its place, so that a --tiff or --ocr given anywhere
  // can be refused by naming it.
  return argument == QStringLiteral("--files-from") || argument == QStringLiteral("-0") ||
         argument == QStringLiteral("--null") || argument == QStringLiteral("--skip-existing") ||
         argument == QStringLiteral("--report");
}

}  // namespace

TCliParseResult ParseCliArguments(const QStringList& arguments) {
  TCliParseResult result;
  TCliOptions& options = result.Options;
  bool tiff = false;
  bool ocr = false;
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  QStringList positional;
  QString wholeRoadOption;  // the first option given that only the whole road takes
  QString languageOption;   // -l or --language, as given

  // Options that take a value advance `i` themselves with ++i, so their value is never looked at
  // as an option.
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
    // A lone "-" counts as a file, not an option. After "--" everything does: "-- -a.pdf" gives
    // the positional "-a.pdf".
    if (optionsEnded || !argument.startsWith(u'-') || argument == QStringLiteral("-")) {
      positional.append(argument);
    } else if (argument == QStringLiteral("--")) {
      optionsEnded = true;
    } else if (argument == QStringLiteral("-h") || argument == QStringLiteral("--help")) {
      help = true;
    } else if (argument == QStringLiteral("--version")) {
      version = true;
    } else if (argument == QStringLiteral("-q") || argument == QStringLiteral("--quiet")) {
      options.Quiet = true;
    } else if (argument == QStringLiteral("-l") || argument == QStringLiteral("--language")) {
      // A second occurrence is refused in either spelling: "-l fra --language eng" fails with
      // "--language may be given only once".
      if (!options.Languages.isEmpty()) {
        result.Error = QStringLiteral("%1 may be given only once").arg(argument);
        return result;
      }
      // The option is the last argument, so there is no value to take.
      if (i + 1 >= arguments.size()) {
        result.Error = argument + QStringLiteral(" needs languages, e.g. fra+eng");
        return result;
      }
      options.Languages = arguments.at(++i);
      if (!zelvan::ocr::ValidLanguages(options.Languages.toStdString())) {
        result.Error = QStringLiteral(
                           "'%1' is no list of languages: Tesseract's names joined "
                           "by '+', e.g. fra+eng")
                           .arg(options.Languages);
        return result;
      }
      // Kept as typed so that the --tiff refusal below names the spelling the user gave.
      languageOption = argument;
    } else if (IsWholeRoadOnly(argument)) {
      // Only the first is kept: with "--skip-existing --report r", the message names
      // --skip-existing.
      if (wholeRoadOption.isEmpty()) wholeRoadOption = argument;
      if (argument == QStringLiteral("-0") || argument == QStringLiteral("--null")) {
        options.NulSeparated = true;
      } else if (argument == QStringLiteral("--skip-existing")) {
        options.SkipExisting = true;
      } else if (i + 1 >= arguments.size()) {
        result.Error = argument + QStringLiteral(" needs a file name");
        return result;
      } else if (argument == QStringLiteral("--files-from")) {
        // May be given more than once, and "-" is kept as it stands; a repeated "-" is caught
        // after the loop. An empty list name is not refused here.
        options.FileLists.append(arguments.at(++i));
      } else if (!options.Report.isEmpty()) {
        result.Error = QStringLiteral("--report may be given only once");
        return result;
      } else {
        options.Report = arguments.at(++i);
        // Only the report's name is checked for emptiness at this point.
        if (options.Report.isEmpty()) {
          result.Error = QStringLiteral("the report's file name is empty");
          return result;
        }
      }
    } else if (argument == QStringLiteral("--tiff") || argument == QStringLiteral("--ocr")) {
      // A second --tiff, a second --ocr, or the two together are all refused.
      if (tiff || ocr) {
        result.Error = QStringLiteral("--tiff and --ocr may be given only once, and not together");
        return result;
      }
      (argument == QStringLiteral("--tiff") ? tiff : ocr) = true;
      if (i + 1 >= arguments.size()) {
        result.Error = argument + QStringLiteral(" needs a file name");
        return result;
      }
      // --tiff names its output first; --ocr its input, then its output (a positional).
      if (tiff)
        options.Output = arguments.at(++i);
      else
        positional.append(arguments.at(++i));
    } else {
      // Anything else that starts with '-' lands here, "--files-from=LIST" included, since only
      // the separate-value form is matched.
      result.Error = QStringLiteral("unknown option '%1'").arg(argument);
      return result;
    }
  }

  // Help wins over version and over every check below, but not over an error found in the loop:
  // "--help --bogus" still fails.
  if (help) {
    options.Mode = TCliMode::Help;
    return result;
  }
  if (version) {
    options.Mode = TCliMode::Version;
    return result;
  }
  // The combination can only be judged once the whole line has been seen, because the two options
  // may come in either order.
  if ((tiff || ocr) && !wholeRoadOption.isEmpty()) {
    result.Error =
        QStringLiteral("%1 goes only with the whole road, not with %2")
            .arg(wholeRoadOption, tiff ? QStringLiteral("--tiff") : QStringLiteral("--ocr"));
    return result;
  }
  // A language list is allowed with --ocr and with the whole road.
  if (tiff && !languageOption.isEmpty()) {
    result.Error = languageOption + QStringLiteral(" goes only with recognition, not with --tiff");
    return result;
  }
  if (tiff) {
    options.Mode = TCliMode::Tiff;
    // Files is assigned even when the count is wrong; the error tells the caller not to use it.
    if (positional.size() != 1)
      result.Error = QStringLiteral("--tiff OUT.tif takes exactly one PDF");
    options.Files = positional;
  } else if (ocr) {
    options.Mode = TCliMode::Ocr;
    // Exactly two are needed: the TIFF to read, then the PDF to write.
    if (positional.size() != 2) {
      result.Error =
          QStringLiteral("--ocr takes a TIFF and the PDF to write: --ocr IN.tif OUT.pdf");
    } else {
      options.Files = {positional.at(0)};
      options.Output = positional.at(1);
    }
  } else {
    options.Mode = TCliMode::WholeRoad;
    // A lone "-" reads the list from standard input, like --files-from -.
    for (const QString& file : positional)
      (file == kStandardInput ? options.FileLists : options.Files).append(file);
    // Both spellings are counted: "--files-from - -" holds "-" twice and is refused.
    if (options.FileLists.count(kStandardInput) > 1)
      result.Error = QStringLiteral("standard input ('-') can be read only once");
    else if (options.NulSeparated && options.FileLists.isEmpty())
      result.Error = QStringLiteral("-0 needs a list: --files-from LIST or -");
    else if (options.Files.isEmpty() && options.FileLists.isEmpty())
      result.Error = QStringLiteral("no PDF given");
  }
  // Only --tiff and --ocr have an Output. The check is skipped when an earlier error was set, so a
  // wrong count of files is the message that is shown.
  if (result.Error.isEmpty() && options.Mode != TCliMode::WholeRoad && options.Output.isEmpty())
    result.Error = QStringLiteral("the output file name is empty");
  return result;
}

// A constant text. Every option it lists is one that ParseCliArguments accepts.
QString CliUsageText() {
  return QStringLiteral(
      "Usage: zelvan-cli [OPTION]... FILE.pdf...\n"
      "       zelvan-cli [OPTION]... --files-from LIST [FILE.pdf]...\n"
      "       zelvan-cli [OPTION]... - < LIST\n"
      "       zelvan-cli [-q] --tiff OUT.tif FILE.pdf\n"
      "       zelvan-cli [-q] --ocr IN.tif OUT.pdf\n"
      "\n"
      "Turns each PDF into a searchable PDF, FILE_OCR.pdf beside it: every page is rendered,\n"
      "its text recognised and laid invisibly over the page image. A file that already\n"
      "exists is never replaced. An image (PNG, JPEG, TIFF, ...) is read as a one-page\n"
      "document; its searchable PDF is named after its whole name: photo.png_OCR.pdf.\n"
      "\n"
      "  --tiff OUT.tif FILE.pdf  only render FILE.pdf into the multi-page TIFF OUT.tif\n"
      "  --ocr IN.tif OUT.pdf     only recognise IN.tif into the searchable PDF OUT.pdf;\n"
      "                           IN.tif is kept\n"
      "  -l, --language LANGS     recognise in these Tesseract languages, joined by '+'\n"
      "                           (fra+eng); for this run only, over the settings files.\n"
      "                           A language needs its Debian package: tesseract-ocr-fra\n"
      "  -q, --quiet              no status line and no progress lines; failures are still\n"
      "                           shown\n"
      "  -h, --help               show this help and exit\n"
      "      --version            show the version and exit\n"
      "\n"
      "Batches (not with --tiff or --ocr):\n"
      "      --files-from LIST    also convert the PDFs named in the file LIST, one path per\n"
      "                           line; empty lines are skipped, and a relative path is\n"
      "                           relative to the current folder, not to LIST's. May be given\n"
      "                           more than once; the files named as arguments come first.\n"
      "  -                        read such a list from standard input (also --files-from -)\n"
      "  -0, --null               the lists' paths end with a NUL byte instead of a line end\n"
      "                           (as find -print0 writes them), for names with line ends\n"
      "      --skip-existing      count a PDF whose FILE_OCR.pdf already exists (a regular\n"
      "                           file) as done: it is skipped, not refused, and is no failure\n"
      "      --report FILE        append one JSON line per PDF to FILE (created when missing;\n"
      "                           '-' is standard output): source, destination, status\n"
      "                           (written, skipped or failed), pages, seconds and error.\n"
      "                           Each line is written whole at once, so several zelvan-cli\n"
      "                           may share one report. A name that is not UTF-8 appears\n"
      "                           with U+FFFD for each such byte, and its exact bytes follow\n"
      "                           in source_bytes or destination_bytes (base64)\n"
      "\n"
      "A list that cannot be read, or a report that cannot be opened, is a usage error: no\n"
      "file is touched; so is a list or report that is a device, or a list larger than\n"
      "64 MB. Every file is checked before the first one starts. A list or report that is a\n"
      "pipe is read or written as it comes: the work does not wait for its other end, and\n"
      "a list's files are checked and converted as they arrive.\n"
      "\n"
      "Messages go to standard error as time-stamped lines; on a terminal one status line\n"
      "per file follows them (phase, pages, time elapsed and left). Ctrl+C stops the\n"
      "running file cleanly (\"cancelled\"): no partial PDF is left behind.\n"
      "The OCR engine is bin/NSOCR.so below the program's folder. Its settings are\n"
      "bin/NSOCR.conf there, then the user's own ~/.config/zelvan/NSOCR.conf (the same\n"
      "keys, e.g. 'languages = fra+eng'; a key set there wins).\n"
      "\n"
      "Exit status: 0 when every file was written or skipped, 1 when any failed, 2 for a\n"
      "usage error, 130 when interrupted.\n");
}
