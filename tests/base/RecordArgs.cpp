// Writes its arguments, one per line, into the file named by $ZELVAN_RECORD_FILE, then
// its parent's process id on a last line, so tests can see how it was started.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* target = std::getenv("ZELVAN_RECORD_FILE");
  if (target == nullptr) return 1;
  const char* temporary = std::getenv("ZELVAN_RECORD_TEMP");
  FILE* out = std::fopen(temporary ? temporary : target, "w");
  if (out == nullptr) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
  std::fprintf(out, "ppid=%d\n", static_cast<int>(getppid()));
  std::fclose(out);
  // Appear complete or not at all.
  if (temporary) std::rename(temporary, target);
  return 0;
}
