#include "LanguageData.h"

#include <cstdlib>
#include <system_error>

#include "EngineConfig.h"

namespace zelvan::test {

namespace fs = std::filesystem;

fs::path ProductEngineFolder() { return fs::path(ZELVAN_PRODUCT_DIR) / "bin"; }

fs::path LanguageDataFolder(const fs::path& engineFolder) {
  // The engine's own reading of its settings file. A file it refuses gives the default here;
  // the engine's start then fails the test with its reason.
  const auto config = zelvan::ocr::LoadEngineConfig((engineFolder / "NSOCR.conf").string());
  if (config && !config->TessdataDir.empty()) {
    if (config->TessdataDir.front() == '/') return config->TessdataDir;
    return engineFolder.string() + "/" + config->TessdataDir;
  }
  // No folder given: Tesseract takes $TESSDATA_PREFIX as it is (set but empty: the current
  // folder), else the folder it was built with (Debian's libtesseract5).
  if (const char* prefix = std::getenv("TESSDATA_PREFIX")) return *prefix != 0 ? prefix : ".";
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::string MissingLanguageData(const std::vector<std::string>& languages,
                                const fs::path& engineFolder) {
  const fs::path folder = LanguageDataFolder(engineFolder);
  std::string missing;
  for (const std::string& language : languages) {
    std::error_code error;
    if (fs::is_regular_file(folder / (language + ".traineddata"), error)) continue;
    missing += (missing.empty() ? "'" : ", '") + language + "'";
  }
  if (missing.empty()) return {};
  return "Tesseract language data " + missing + " not found in " + folder.string();
}

}  // namespace zelvan::test
