#include "CliOptions.h"

TCliParseResult ParseCliArguments(const QStringList& arguments) {
  TCliParseResult result;
  TCliOptions& options = result.Options;
  bool tiff = false;
  bool ocr = false;
  bool help = false;
  bool version = false;
  bool optionsEnded = false;
  QStringList positional;

  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments.at(i);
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
    } else if (argument == QStringLiteral("--tiff") || argument == QStringLiteral("--ocr")) {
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
      result.Error = QStringLiteral("unknown option '%1'").arg(argument);
      return result;
    }
  }

  if (help) {
    options.Mode = TCliMode::Help;
    return result;
  }
  if (version) {
    options.Mode = TCliMode::Version;
    return result;
  }
  if (tiff) {
    options.Mode = TCliMode::Tiff;
    if (positional.size() != 1)
      result.Error = QStringLiteral("--tiff OUT.tif takes exactly one PDF");
    options.Files = positional;
  } else if (ocr) {
    options.Mode = TCliMode::Ocr;
    if (positional.size() != 2) {
      result.Error =
          QStringLiteral("--ocr takes a TIFF and the PDF to write: --ocr IN.tif OUT.pdf");
    } else {
      options.Files = {positional.at(0)};
      options.Output = positional.at(1);
    }
  } else {
    options.Mode = TCliMode::WholeRoad;
    if (positional.isEmpty()) result.Error = QStringLiteral("no PDF given");
    options.Files = positional;
  }
  if (result.Error.isEmpty() && options.Mode != TCliMode::WholeRoad && options.Output.isEmpty())
    result.Error = QStringLiteral("the output file name is empty");
  return result;
}

QString CliUsageText() {
  return QStringLiteral(
      "Usage: zelvan-cli [-q] FILE.pdf...\n"
      "       zelvan-cli [-q] --tiff OUT.tif FILE.pdf\n"
      "       zelvan-cli [-q] --ocr IN.tif OUT.pdf\n"
      "\n"
      "Turns each PDF into a searchable PDF, FILE_OCR.pdf beside it: every page is rendered,\n"
      "its text recognised and laid invisibly over the page image. A file that already\n"
      "exists is never replaced.\n"
      "\n"
      "  --tiff OUT.tif FILE.pdf  only render FILE.pdf into the multi-page TIFF OUT.tif\n"
      "  --ocr IN.tif OUT.pdf     only recognise IN.tif into the searchable PDF OUT.pdf;\n"
      "                           IN.tif is kept\n"
      "  -q, --quiet              no progress bar and no progress lines; failures are still\n"
      "                           shown\n"
      "  -h, --help               show this help and exit\n"
      "      --version            show the version and exit\n"
      "\n"
      "Messages go to standard error as time-stamped lines; on a terminal a progress bar\n"
      "follows them. Ctrl+C stops the running file cleanly: no partial PDF is left behind.\n"
      "The OCR engine is bin/NSOCR.so below the program's folder.\n"
      "\n"
      "Exit status: 0 when every file succeeded, 1 when any failed, 2 for a usage error,\n"
      "130 when interrupted.\n");
}
