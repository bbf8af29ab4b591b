/*
 * Gives the engine library's path below the application folder and the fixed texts for
 * document-information ids 1, 3 and 4; any other id gets an empty text.
 */
#include "RecogniserTexts.h"

#include "BuildConfig.h"
#include "ClientRoutines.h"

QString NsocrLibraryPath(const QString& appFolder) {
  return StripTrailingBackslash(appFolder) + QStringLiteral("/bin/NSOCR.so");
}

QString DocumentInfoText(int32_t infoID) {
  switch (infoID) {
    case 1:
      return QStringLiteral("Kestrum Software");
    case 3:
      return QStringLiteral("Kestrums ZELVAN");
    case 4:
      return QStringLiteral("Searchable PDF by Kestrums ZELVAN, ") +
             QString::fromUtf16(ZELVAN_MAKER_URL);
    default:
      return {};
  }
}
