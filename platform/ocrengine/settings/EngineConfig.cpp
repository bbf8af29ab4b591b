#include "EngineConfig.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <thread>

namespace zelvan::ocr {

namespace {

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

bool ValidLanguages(std::string_view languages) {
  if (languages.empty() || languages.front() == '+' || languages.back() == '+') return false;
  return std::all_of(languages.begin(), languages.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '+' || c == '-';
  });
}

std::optional<bool> Switch(std::string_view value) {
  const std::string text = Lower(value);
  if (text == "on" || text == "yes" || text == "true" || text == "1") return true;
  if (text == "off" || text == "no" || text == "false" || text == "0") return false;
  return std::nullopt;
}

bool ApplySwitch(bool& setting, std::string_view value) {
  const std::optional<bool> on = Switch(value);
  if (on) setting = *on;
  return on.has_value();
}

bool ApplyChoice(std::string& setting, std::string_view value,
                 std::initializer_list<std::string_view> choices) {
  const std::string text = Lower(value);
  if (std::find(choices.begin(), choices.end(), text) == choices.end()) return false;
  setting = text;
  return true;
}

bool ApplyNumber(unsigned& setting, std::string_view value, unsigned most) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || number > most) return false;
  setting = number;
  return true;
}

}  // namespace

unsigned TEngineConfig::EffectiveWorkers() const {
  if (Workers != 0) return Workers;
  return std::max(1u, std::thread::hardware_concurrency());
}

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

std::optional<TEngineConfig> LoadEngineConfig(const std::string& path) {
  TEngineConfig config;
  std::ifstream in(path);
  if (!in.is_open()) return config;  // no file: the defaults
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text(line);
    if (const auto comment = text.find_first_of("#;"); comment != std::string_view::npos) {
      text = text.substr(0, comment);
    }
    text = Trim(text);
    if (text.empty()) continue;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    if (!ApplyConfigValue(config, text.substr(0, equals), text.substr(equals + 1))) {
      return std::nullopt;
    }
  }
  if (in.bad()) return std::nullopt;
  return config;
}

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

}  // namespace zelvan::ocr
