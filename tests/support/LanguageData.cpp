#include "LanguageData.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "EngineConfig.h"

namespace zelvan::test {

namespace fs = std::filesystem;

fs::path ProductEngineFolder() { return fs::path(ZELVAN_PRODUCT_DIR) / "bin"; }

namespace {

// The engine's own reading of its settings files (the installed one, the user's). The product's
// file is read once: the tests ask before each case, some of them while the process runs under
// another locale.
std::optional<zelvan::ocr::TEngineConfig> EngineConfig(const fs::path& engineFolder) {
  const auto read = [](const fs::path& folder) {
    return zelvan::ocr::LoadEngineSettings(folder.string()).Config;
  };
  if (engineFolder != ProductEngineFolder()) return read(engineFolder);
  static const std::optional<zelvan::ocr::TEngineConfig> product = read(engineFolder);
  return product;
}

}  // namespace

fs::path LanguageDataFolder(const fs::path& engineFolder) {
  // A settings file the engine refuses gives the default here; the engine's start then fails
  // the test with its reason.
  const auto config = EngineConfig(engineFolder);
  if (config && !config->TessdataDir.empty()) return config->TessdataDir;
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
