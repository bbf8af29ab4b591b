// What counting a page's colours costs: TRawTiff::MakePaletteWhenFewColours on an A4 page at
// 300 dpi (2480 x 3508 RGB) that is a natural scan (thousands of colours: counting stops early),
// a 16-colour and a 256-colour page (counted, then made a palette page), and a page whose 257th
// colour is its last pixel (counted to the end, left as it is). The milliseconds are those of
// the call alone, the best of --repeat runs (default 5); the page is drawn anew before each.
//
//   palette_bench [--repeat R]
//
// Run from a Release build: cmake -DCMAKE_BUILD_TYPE=Release -DZELVAN_BUILD_BENCH=ON.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "TiffMemoryWriter.h"

namespace {

constexpr int kWidth = 2480, kHeight = 3508;

struct TKind {
  const char* Name;
  std::function<void(int x, int y, uint8_t* rgb)> Pixel;
  bool Palette;
};

}  // namespace

int main(int argc, char** argv) {
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: palette_bench [--repeat R]\n");
      return 2;
    }
  }
  uint32_t seed = 12345;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 28);  // 0..15
  };
  const TKind kinds[] = {
      {"natural scan",
       [&](int x, int y, uint8_t* p) {
         p[0] = static_cast<uint8_t>(200 + noise() + (x / 40) % 20);
         p[1] = static_cast<uint8_t>(190 + noise() + (y / 40) % 20);
         p[2] = static_cast<uint8_t>(170 + noise());
       },
       false},
      {"16 colours",
       [](int x, int y, uint8_t* p) {
         const int i = (x / 9 + y / 7) % 16;
         p[0] = static_cast<uint8_t>(i * 16);
         p[1] = static_cast<uint8_t>(255 - i * 9);
         p[2] = 100;
       },
       true},
      {"256 colours",
       [](int x, int y, uint8_t* p) {
         const int i = (x + y * 3) % 256;
         p[0] = static_cast<uint8_t>(i);
         p[1] = static_cast<uint8_t>(255 - i);
         p[2] = 50;
       },
       true},
      {"257th colour last",
       [](int x, int y, uint8_t* p) {
         const int i = x == kWidth - 1 && y == kHeight - 1 ? 256 : (x + y * 3) % 256;
         p[0] = static_cast<uint8_t>(i % 256);
         p[1] = static_cast<uint8_t>(i == 256 ? 7 : 255 - i);
         p[2] = 50;
       },
       false},
  };
  std::printf("| page (%d x %d RGB) | colours counted, ms | palette |\n", kWidth, kHeight);
  std::printf("|---|---|---|\n");
  zelvan::pdf::TByteBuffer buffer;
  for (const TKind& kind : kinds) {
    double best = 1e9;
    bool palette = false;
    for (int r = 0; r < repeat; ++r) {
      zelvan::pdf::TRawTiff tiff(buffer, kWidth, kHeight, 3, false);
      for (int y = 0; y < kHeight; ++y) {
        uint8_t* row = tiff.Row(y);
        for (int x = 0; x < kWidth; ++x) kind.Pixel(x, y, row + 3 * x);
      }
      const auto start = std::chrono::steady_clock::now();
      palette = tiff.MakePaletteWhenFewColours();
      const auto end = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::printf("| %s | %.1f | %s |\n", kind.Name, best, palette ? "yes" : "no");
    if (palette != kind.Palette) {
      std::fprintf(stderr, "%s: unexpected result\n", kind.Name);
      return 1;
    }
  }
  return 0;
}
