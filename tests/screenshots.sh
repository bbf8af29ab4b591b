#!/usr/bin/env bash
# Takes the converter window's pictures for the documentation under a virtual X server:
# docs/screenshots/zelvan-idle.png and zelvan-busy.png (half-way through a real job).
# Usage: tests/screenshots.sh [build folder]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target zelvan_screenshot zelvan_fixtures dynapdf --parallel 2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Scans" "$work/tmp" "$root/docs/screenshots"
cp "$build/tests/fixtures/multipage.pdf" "$work/Scans/Quarterly report.pdf"

# dynapdf.so is found in the product folder; the cache folder is private to this run.
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb TMPDIR="$work/tmp" XDG_CACHE_HOME="$work/tmp" LC_ALL=C.UTF-8 \
  LD_LIBRARY_PATH="$build/product${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  ASAN_OPTIONS=detect_leaks=0 \
  xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/zelvan_screenshot" \
  "$root/docs/screenshots/zelvan-idle.png" "$root/docs/screenshots/zelvan-busy.png" \
  "$work/Scans/Quarterly report.pdf"
echo "Written: docs/screenshots/zelvan-idle.png docs/screenshots/zelvan-busy.png"
