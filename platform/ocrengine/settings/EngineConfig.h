// The engine's own settings: NSOCR.conf beside the library, then the user's own NSOCR.conf,
// then the languages of one run; overridable per configuration handle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvan::ocr {

struct TEngineConfig {
  std::string Languages = "deu+eng";  // Tesseract packs joined by '+'
  unsigned Workers = 0;               // 0: one per processor core
  std::string TessdataDir;            // empty: Tesseract's compiled-in default
  bool ImageLayer = true;             // the page image under the text layer

  // How each page's recognition image is prepared (the page image itself never changes) and
  // what is kept of its reading; the values NSOCR.conf ships with.
  bool ColourToGray = true;          // colour pages recognised from their luminance
  bool Despeckle = true;             // dust of gray and colour pages painted over before reading
  std::string Threshold = "otsu";    // Tesseract's binarisation: otsu, adaptive or sauvola
  unsigned TextHeight = 0;           // median glyph height to reduce larger text to; 0: as it is
  bool Deskew = true;                // level skewed text lines before recognition
  std::string Orientation = "auto";  // turned pages: off, auto (read sideways or badly), always
  bool RotatePages = true;           // show pages found turned upright, with the page's /Rotate
  bool DropSpecks = true;            // leave out what Tesseract reads from dust

  // The worker count to use: Workers, or the number of cores when 0.
  unsigned EffectiveWorkers() const;
};

// Reads key=value lines; '#' and ';' start comments, blanks around keys and values are ignored.
// A missing file gives the defaults; an unreadable file or an invalid value gives nullopt.
std::optional<TEngineConfig> LoadEngineConfig(const std::string& path);

// The environment variable that names the languages of one run ("fra+eng"); it wins over both
// files. zelvan-cli sets it for its --language option.
inline constexpr const char* kLanguagesVariable = "ZELVAN_LANGUAGES";

// The user's own settings file: $XDG_CONFIG_HOME/zelvan/NSOCR.conf (an absolute
// XDG_CONFIG_HOME), else $HOME/.config/zelvan/NSOCR.conf (the home folder from the user
// database when HOME is not set). Empty when no home folder is known.
std::string UserConfigPath();

// The settings the engine starts with, or why it cannot start (Problem, for people).
struct TEngineSettings {
  std::optional<TEngineConfig> Config;
  std::string Problem;
};

// NSOCR.conf in `libraryFolder`, then the user's file (UserConfigPath()) on top of it: a key
// there replaces the installed value, the others stay. Then the languages of
// $ZELVAN_LANGUAGES, when set and not empty. A relative tessdata folder is taken relative to
// the folder of the file that names it. A missing file is no problem; an unreadable one, a
// line that is no valid setting, or an invalid language list is.
TEngineSettings LoadEngineSettings(const std::string& libraryFolder);

// True for a language list as Tesseract takes it: names of letters, digits, '_' and '-',
// joined by '+'.
bool ValidLanguages(std::string_view languages);

// The packs of a language list ("deu+eng": deu, eng).
std::vector<std::string> SplitLanguages(std::string_view languages);

// The packs of `config`'s languages that have no file where Tesseract reads them from: its
// tessdata folder, else $TESSDATA_PREFIX as it is (set but empty: the current folder), else the
// folder Debian's Tesseract was built with. Only a missing file counts; whether a pack that is
// there loads is for the engine to find out, and so is everything when that folder is missing.
std::vector<std::string> MissingLanguagePacks(const TEngineConfig& config);

// Why the packs `missing` cannot be loaded, for people, with the Debian packages that provide
// them: "the language data for 'xyz' is missing: install tesseract-ocr-xyz" (" from DIR" after
// "missing" when `tessdata` is given).
std::string MissingLanguagesText(const std::vector<std::string>& missing,
                                 const std::string& tessdata);

// Applies one setting by its file key ("languages", "workers", "tessdata", "colour_to_gray",
// "despeckle", "threshold", "text_height", "deskew", "orientation", "rotate_pages",
// "drop_specks"); false when the key is unknown or the value invalid. Switches take on/off,
// yes/no, true/false or 1/0.
bool ApplyConfigValue(TEngineConfig& config, std::string_view key, std::string_view value);

// The folder of the shared object that holds this code, without a trailing slash.
std::string EngineLibraryFolder();

}  // namespace zelvan::ocr
