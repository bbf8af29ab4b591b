#!/usr/bin/env bash
# Installs what is missing, builds the product (Release) and starts it.
#   ./run.sh              starts the converter (needs a display)
#   ./run.sh FILE.pdf...  runs the command-line front end on the files
set -euo pipefail
cd "$(dirname "$0")"

scripts/install-deps.sh
build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVAN_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)"
product="$build_dir/product"

if [[ $# -gt 0 ]]; then
  if [[ ! -x "$product/zelvan-cli" ]]; then
    echo "run.sh: the command-line front end is not built yet." >&2
    exit 1
  fi
  exec "$product/zelvan-cli" "$@"
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display to show the converter on." >&2
  echo "Without a display, convert files with the command-line front end:" >&2
  echo "  ./run.sh FILE.pdf...        (writes FILE_OCR.pdf beside each file)" >&2
  exit 2
fi
if [[ ! -x "$product/zelvan" ]]; then
  echo "run.sh: the converter program is not built yet." >&2
  exit 1
fi
exec "$product/zelvan"
