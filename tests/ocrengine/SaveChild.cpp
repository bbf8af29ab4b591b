// A separate process that recognises a TIFF with the engine and saves the PDF, so that a test
// can end it with SIGKILL in the middle of the save.
//   ocrengine_save_child <NSOCR.so> <tiff> <pdf>
// Prints the save's result code and failure text; exit status 0 when the save succeeded.
#include <cstdio>
#include <string>

#include "NsocrExportTable.h"
#include "SharedLibrary.h"

namespace {

std::u16string Wide(const char* text) {
  std::u16string out;
  for (; *text != 0; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  TSharedLibrary library(argv[1]);
  if (!library.IsLoaded()) return 3;
  // The engine is never shut down here and its threads may still run at exit: keep it loaded.
  library.KeepForProcess();
  TNsocrExports engine;
  ResolveExports(library, engine);
  const auto initialize = engine.Engine_InitializeAdvanced;
  const auto create = engine.Svr_Create;
  const auto load = engine.Img_LoadFile;
  const auto process = engine.Ocr_ProcessPages;
  const auto save = engine.Svr_SaveToFile;
  const auto reason = engine.Engine_GetLastErrorText;
  if (!initialize || !create || !load || !process || !save || !reason) return 4;
  HCFG cfg = 0;
  HOCR ocr = 0;
  HIMG img = 0;
  HSVR svr = 0;
  if (initialize(&cfg, &ocr, &img) != 0 || create(cfg, NSOCR_SVR_FORMAT_PDF, &svr) != 0 ||
      load(img, Wide(argv[2]).c_str()) != 0 || process(img, svr, 0, -1, 0, 0) != 0) {
    return 5;
  }
  const int32_t code = save(svr, Wide(argv[3]).c_str());
  char16_t text[512] = {};
  reason(text, 512);
  std::string ascii;
  for (const char16_t* unit = text; *unit != 0; ++unit) ascii += static_cast<char>(*unit);
  std::printf("%d %s\n", code, ascii.c_str());
  std::fflush(stdout);
  return code == 0 ? 0 : 1;
}
