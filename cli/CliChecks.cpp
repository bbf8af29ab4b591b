/*
 * Checks what stands between a file and the whole road. WholeRoadProblem gives ConversionProblem
 * the source made absolute, plus two callbacks: one for an existing destination and one for a
 * source that is already ours. Each callback turns its case into a skip line when skipping is
 * asked for. MissingLanguagesProblem reads the engine settings beside the NSOCR library and names
 * the missing packs.
 */
#include "CliChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <memory>

#include "ConversionJob.h"
#include "EngineConfig.h"
#include "NativePath.h"
#include "RecogniserTexts.h"

QString AbsolutePath(const QString& path) {
  // An empty or already absolute path is only cleaned, so "/a/../b" becomes "/b" and the current
  // folder is never read.
  if (path.isEmpty() || path.startsWith(u'/')) return QDir::cleanPath(path);
  // With a null buffer getcwd allocates the name itself; the unique_ptr hands it to free on every
  // way out.
  const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
  if (current == nullptr) return path;
  return QDir::cleanPath(DecodePath(QByteArray(current.get())) + u'/' + path);
}

QString WholeRoadProblem(const QString& pdf, bool skipExisting, QString* skipped) {
  // Stores the reason only when the caller passed somewhere to put it, and returns an empty
  // problem so the file counts as done.
  const auto skip = [&](const QString& line) {
    if (skipped != nullptr) *skipped = line;
    return QString();
  };
  const auto whenOurs = [&] {
    if (skipExisting)
      return skip(
          QStringLiteral("%1 skipped: it is already a searchable PDF made by ZELVAN").arg(pdf));
    return AlreadySearchableText(pdf);
  };
  return ConversionProblem(
      AbsolutePath(pdf), pdf,
      [&](const QString& destination) {
        struct stat info {};
        // Only a regular file is skipped: stat follows links, so a dangling link fails here and is
        // refused below, like a folder.
        if (skipExisting && ::stat(EncodePath(destination).constData(), &info) == 0 &&
            S_ISREG(info.st_mode))
          return skip(QStringLiteral("%1 skipped: %2 already exists").arg(pdf, destination));
        // Refused, not skipped: the run fails for it unless --skip-existing counts it as done.
        return QStringLiteral("%1 already exists; %2 refused (an existing file is never replaced)")
            .arg(destination, pdf);
      },
      whenOurs);
}

QString MissingLanguagesProblem(const QString& appFolder) {
  const QString engineFolder = QFileInfo(NsocrLibraryPath(appFolder)).absolutePath();
  const zelvan::ocr::TEngineSettings settings =
      zelvan::ocr::LoadEngineSettings(EncodePath(engineFolder).toStdString());
  // Settings that cannot be loaded give no problem here.
  if (!settings.Config) return {};
  const std::vector<std::string> missing = zelvan::ocr::MissingLanguagePacks(*settings.Config);
  if (missing.empty()) return {};
  return QString::fromStdString(
      zelvan::ocr::MissingLanguagesText(missing, settings.Config->TessdataDir));
}
