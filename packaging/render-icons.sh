#!/usr/bin/env bash
# Re-renders the committed PNGs of the program icon from packaging/icons/zelvan.svg.
# Usage: packaging/render-icons.sh [build folder]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
[[ -f "$build/CMakeCache.txt" ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target zelvan_icon_renderer --parallel 2
QT_QPA_PLATFORM=offscreen "$build/packaging/zelvan_icon_renderer" \
  "$root/packaging/icons/zelvan.svg" "$root/packaging/icons"
