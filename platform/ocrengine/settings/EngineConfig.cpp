/*
 * Builds the engine's TEngineConfig from key=value settings files and checks which Tesseract
 * language packs are on disk. ReadConfigFile parses one file and hands each key and value to
 * ApplyConfigValue, the one place where keys are recognised and values checked. ReadLayer turns
 * that result into a problem text and rebases a relative tessdata folder. LoadEngineSettings
 * applies the installed file, then the user's file, then $ZELVAN_LANGUAGES, all over one shared
 * config, so a later layer replaces only the keys it names; it stops at the first problem.
 */
#include "EngineConfig.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <thread>

namespace zelvan::ocr {

namespace {

// Returns a view into the caller's text, valid only as long as that text is; the cast to unsigned
// char keeps isspace defined for bytes above 0x7F.
std::string_view Trim(std::string_view text) {
  const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  return out;
}

// Case does not matter, so "On" and "YES" count; anything else, such as "2" or an empty value,
// gives nullopt.
std::optional<bool> Switch(std::string_view value) {
  const std::string text = Lower(value);
  if (text == "on" || text == "yes" || text == "true" || text == "1") return true;
  if (text == "off" || text == "no" || text == "false" || text == "0") return false;
  return std::nullopt;
}

// An unknown word leaves the setting as it was and returns false, which makes the whole file
// invalid.
bool ApplySwitch(bool& setting, std::string_view value) {
  const std::optional<bool> on = Switch(value);
  if (on) setting = *on;
  return on.has_value();
}

// The lowered text is both compared and stored, so "Sauvola" is kept as "sauvola"; the choices
// must be given in lower case to match.
bool ApplyChoice(std::string& setting, std::string_view value,
                 std::initializer_list<std::string_view> choices) {
  const std::string text = Lower(value);
  if (std::find(choices.begin(), choices.end(), text) == choices.end()) return false;
  setting = text;
  return true;
}

// The whole value must be decimal digits: from_chars refuses an empty value, signs and leading
// blanks, the end check refuses "4x", and a value beyond unsigned range fails with an error. With
// most 256, "256" is taken and "300" refused, leaving the setting unchanged.
bool ApplyNumber(unsigned& setting, std::string_view value, unsigned most) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number > most) return false;
  setting = number;
  return true;
}

enum class TReadResult { Read, Missing, Unreadable, Invalid };

// Reads the settings file at `path` over `config`. `setTessdata` tells whether it named the
// language folder.
TReadResult ReadConfigFile(const std::string& path, TEngineConfig& config, bool& setTessdata) {
  setTessdata = false;
  // Only a file that is not there is no file; one we may not read, or a folder in its
  // place, is a problem.
  struct stat info {};
  // ENOTDIR counts as missing, because a file standing where a folder of the path should be means
  // the settings file cannot exist.
  if (::stat(path.c_str(), &info) != 0)
    return errno == ENOENT || errno == ENOTDIR ? TReadResult::Missing : TReadResult::Unreadable;
  if (S_ISDIR(info.st_mode)) return TReadResult::Unreadable;
  std::ifstream in(path);
  if (!in.is_open()) return TReadResult::Unreadable;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text(line);
    // The comment sign is cut wherever it stands, inside a value too: "tessdata = /a#b" gives
    // "/a".
    if (const auto comment = text.find_first_of("#;"); comment != std::string_view::npos) {
      text = text.substr(0, comment);
    }
    text = Trim(text);
    if (text.empty()) continue;
    const auto equals = text.find('=');
    // A non-blank line without '=' makes the whole file invalid rather than being skipped; keys
    // applied from earlier lines stay in config.
    if (equals == std::string_view::npos) return TReadResult::Invalid;
    const std::string_view key = text.substr(0, equals);
    if (!ApplyConfigValue(config, key, text.substr(equals + 1))) return TReadResult::Invalid;
    // Recorded only after the value was accepted, so ReadLayer rebases a folder this file named
    // and never one inherited from an earlier layer.
    if (Lower(Trim(key)) == "tessdata") setTessdata = true;
  }
  // getline ends on end of file and on a failure alike; only bad() tells a read error from the
  // end.
  return in.bad() ? TReadResult::Unreadable : TReadResult::Read;
}

// "/etc/z/NSOCR.conf" gives "/etc/z", "/NSOCR.conf" gives "/", and a bare "NSOCR.conf" gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads `path` over `config`, a relative language folder in it made relative to its folder.
bool ReadLayer(const std::string& path, TEngineConfig& config, std::string& problem) {
  bool setTessdata = false;
  switch (ReadConfigFile(path, config, setTessdata)) {
    case TReadResult::Missing:
      return true;
    case TReadResult::Unreadable:
      problem = path + " cannot be read";
      return false;
    case TReadResult::Invalid:
      problem = path + " holds a line that is no valid setting";
      return false;
    case TReadResult::Read:
      break;
  }
  // Example: tessdata = packs in /home/u/.config/zelvan/NSOCR.conf becomes
  // /home/u/.config/zelvan/packs. An empty value means Tesseract's default and stays empty.
  if (setTessdata && !config.TessdataDir.empty() && config.TessdataDir.front() != '/')
    config.TessdataDir = FolderOf(path) + "/" + config.TessdataDir;
  return true;
}

// HOME wins when it is set and not empty; otherwise the user database is asked about the effective
// user. An entry that does not fit the 16 KiB buffer makes getpwuid_r fail, and the empty result
// means no user file.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0) return home;
  // No HOME (a service, a bare environment): the user database knows it.
  std::string buffer(16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && *found->pw_dir != 0)
    return found->pw_dir;
  return {};
}

}  // namespace

// Examples: "deu+eng" and "chi_sim" pass; "", "+eng", "eng+", "deu++eng" and "deu eng" fail.
bool ValidLanguages(std::string_view languages) {
  if (languages.empty() || languages.front() == '+' || languages.back() == '+') return false;
  if (languages.find("++") != std::string_view::npos) return false;
  return std::all_of(languages.begin(), languages.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '+' || c == '-';
  });
}

std::string UserConfigPath() {
  // XDG base directories: a relative XDG_CONFIG_HOME is to be ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
    return std::string(config) + "/zelvan/NSOCR.conf";
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/.config/zelvan/NSOCR.conf";
}

// Config stays nullopt whenever Problem is set, and Problem stays empty on success, so a caller
// may test either.
TEngineSettings LoadEngineSettings(const std::string& libraryFolder) {
  TEngineSettings settings;
  TEngineConfig config;
  if (!ReadLayer(libraryFolder + "/NSOCR.conf", config, settings.Problem)) return settings;
  if (const std::string user = UserConfigPath(); !user.empty()) {
    if (!ReadLayer(user, config, settings.Problem)) return settings;
  }
  // An empty variable counts as not set. The value is trimmed for the check and for storing, while
  // the problem text quotes it as given.
  if (const char* languages = std::getenv(kLanguagesVariable);
      languages != nullptr && *languages != 0) {
    if (!ValidLanguages(Trim(languages))) {
      settings.Problem = std::string(kLanguagesVariable) + "='" + languages +
                         "' is no list of languages (Tesseract's form: fra+eng)";
      return settings;
    }
    config.Languages = std::string(Trim(languages));
  }
  settings.Config = config;
  return settings;
}

// hardware_concurrency may return 0 when the core count is unknown; the max keeps at least one
// worker.
unsigned TEngineConfig::EffectiveWorkers() const {
  if (Workers != 0) return Workers;
  return std::max(1u, std::thread::hardware_concurrency());
}

// Key and value are trimmed and the key lowered, so " Workers = 4 " sets Workers to 4. tessdata
// takes any text, empty included; workers allows 0..256 and text_height 0..200.
bool ApplyConfigValue(TEngineConfig& config, std::string_view key, std::string_view value) {
  const std::string name = Lower(Trim(key));
  value = Trim(value);
  if (name == "languages") {
    if (!ValidLanguages(value)) return false;
    config.Languages = std::string(value);
    return true;
  }
  if (name == "workers") return ApplyNumber(config.Workers, value, 256);
  if (name == "tessdata") {
    config.TessdataDir = std::string(value);
    return true;
  }
  if (name == "colour_to_gray") return ApplySwitch(config.ColourToGray, value);
  if (name == "despeckle") return ApplySwitch(config.Despeckle, value);
  if (name == "threshold")
    return ApplyChoice(config.Threshold, value, {"otsu", "adaptive", "sauvola"});
  if (name == "text_height") return ApplyNumber(config.TextHeight, value, 200);
  if (name == "deskew") return ApplySwitch(config.Deskew, value);
  if (name == "orientation")
    return ApplyChoice(config.Orientation, value, {"off", "auto", "always"});
  if (name == "rotate_pages") return ApplySwitch(config.RotatePages, value);
  if (name == "drop_specks") return ApplySwitch(config.DropSpecks, value);
  return false;
}

// Reads one file alone over the defaults. Unlike ReadLayer it leaves a relative tessdata folder as
// written, and a missing file yields the defaults rather than nullopt.
std::optional<TEngineConfig> LoadEngineConfig(const std::string& path) {
  TEngineConfig config;
  bool setTessdata = false;
  const TReadResult result = ReadConfigFile(path, config, setTessdata);
  if (result == TReadResult::Invalid || result == TReadResult::Unreadable) return std::nullopt;
  return config;
}

// dladdr on this function's own address names the shared object that holds it. The result is "."
// when that fails or the name has no slash, and "/" for an object in the root.
std::string EngineLibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&EngineLibraryFolder), &info) == 0 ||
      info.dli_fname == nullptr) {
    return ".";
  }
  std::string path(info.dli_fname);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Empty pieces are skipped: "+eng+" gives only eng. On the last piece find returns npos, which is
// capped to the size, and remove_prefix is capped likewise so it never passes the end.
std::vector<std::string> SplitLanguages(std::string_view languages) {
  std::vector<std::string> out;
  while (!languages.empty()) {
    const size_t end = std::min(languages.find('+'), languages.size());
    if (end > 0) out.emplace_back(languages.substr(0, end));
    languages.remove_prefix(std::min(end + 1, languages.size()));
  }
  return out;
}

// With TessdataDir empty, TESSDATA_PREFIX decides: unset gives the Debian folder, set but empty
// the current folder. A folder that is absent or no folder reports nothing missing, and stat
// follows links, so a link to a regular pack file counts as present.
std::vector<std::string> MissingLanguagePacks(const TEngineConfig& config) {
  std::string folder = config.TessdataDir;
  if (folder.empty()) {
    const char* prefix = std::getenv("TESSDATA_PREFIX");
    folder = prefix == nullptr ? "/usr/share/tesseract-ocr/5/tessdata"
             : *prefix != 0    ? prefix
                               : ".";
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  std::vector<std::string> missing;
  for (const std::string& language : SplitLanguages(config.Languages)) {
    const std::string pack = folder + '/' + language + ".traineddata";
    if (::stat(pack.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) missing.push_back(language);
  }
  return missing;
}

std::string MissingLanguagesText(const std::vector<std::string>& missing,
                                 const std::string& tessdata) {
  // Example: chi_sim and xyz missing from /opt/t give "the language data for 'chi_sim' and 'xyz'
  // is missing from /opt/t: install tesseract-ocr-chi-sim tesseract-ocr-xyz"; three names read
  // 'a', 'b' and 'c'.
  std::string text = "the language data for ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += i + 1 == missing.size() ? " and " : ", ";
    text += '\'' + missing[i] + '\'';
  }
  text += " is missing";
  if (!tessdata.empty()) text += " from " + tessdata;
  text += ": install";
  // The Debian package of a pack: "chi_sim" is in tesseract-ocr-chi-sim.
  for (const std::string& language : missing) {
    text += " tesseract-ocr-";
    for (const char c : language)
      text += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace zelvan::ocr
