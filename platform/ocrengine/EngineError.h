// The engine's internal failure: a result code of its C interface, raised inside the library and
// turned back into that code at every export. The library stands apart from the programs (it
// does not link Qt), so it keeps this small class of its own instead of the programs' EZelvanError.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zelvan::ocr {

class EEngineFailure : public std::runtime_error {
 public:
  EEngineFailure(int32_t code, const std::string& what) : std::runtime_error(what), FCode(code) {}
  int32_t Code() const noexcept { return FCode; }

 private:
  int32_t FCode;
};

}  // namespace zelvan::ocr
