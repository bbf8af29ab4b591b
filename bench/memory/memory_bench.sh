#!/usr/bin/env bash
# Peak resident memory (GNU time's "Maximum resident set size") of zelvan-cli: the whole road,
# the converter's half (--tiff) and the recogniser's half (--ocr), on
#   - an ordinary 20-page bilevel scan and a 20-page colour scan (make_fixtures),
#   - 20 and 60 pages of that bilevel scan with one page holding a 9000 x 9000 colour photo
#     (a 30-inch square page at 300 dpi) in the middle,
#   - a single 4000 x 3000 PNG without a stated resolution (read as a 41 x 31 inch page),
#   - a 25 x 50 inch poster of text and a coloured area (7500 x 15000 pixels at 300 dpi).
#
#   bench/memory/memory_bench.sh <build folder, Release>
#
# The build folder must hold product/zelvan-cli with its libraries and tests/make_fixtures:
#   cmake --build <folder> --target zelvan-cli dynapdf nsocr zelvan_make_fixtures
# Needs /usr/bin/time, qpdf and python3 with PIL and img2pdf (scripts/install-deps.sh --bench).
set -euo pipefail

build=$(realpath "${1:?usage: $0 <build folder>}")
here=$(cd "$(dirname "$0")" && pwd)
cli="$build/product/zelvan-cli"
make_fixtures="$build/tests/make_fixtures"
for file in "$cli" "$make_fixtures"; do
  [[ -x "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
python=/usr/bin/python3  # Debian's, where python3-pil and python3-img2pdf are
for tool in /usr/bin/time qpdf mutool "$python"; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/memory-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" TMPDIR="$work" XDG_CACHE_HOME="$work"

"$make_fixtures" --scan 59 "$work/scan59.pdf" >/dev/null 2>&1
"$make_fixtures" --scan-colour 20 "$work/colour20.pdf" >/dev/null 2>&1
"$python" "$here/make_big_image_doc.py" big-page "$work/big.pdf" 9000
"$python" "$here/make_big_image_doc.py" png "$work/photo.png" 4000 3000
printf '%s\n' '%%MediaBox 0 0 1800 3600' '%%Font F1 Helvetica' \
  'BT /F1 60 Tf 100 3400 Td (Poster headline text for the big sale) Tj ET' \
  '0 0 1 rg 100 100 1600 1000 re f' >"$work/poster.txt"
mutool create -o "$work/poster.pdf" "$work/poster.txt"
qpdf --empty --pages "$work/scan59.pdf" 1-20 -- "$work/scan20.pdf"
qpdf --empty --pages "$work/scan59.pdf" 1-9 "$work/big.pdf" "$work/scan59.pdf" 10-19 -- "$work/big20.pdf"
qpdf --empty --pages "$work/scan59.pdf" 1-29 "$work/big.pdf" "$work/scan59.pdf" 30-59 -- "$work/big60.pdf"

# Runs zelvan-cli with the arguments given; prints its peak resident memory in MiB.
peak() {
  /usr/bin/time -f '%M' -o "$work/time.log" "$cli" -q "$@" >/dev/null 2>"$work/stderr.log" || {
    echo "failed: zelvan-cli $*" >&2; cat "$work/stderr.log" >&2; exit 1; }
  awk '{printf "%.0f", $1 / 1024}' "$work/time.log"
}

printf '%-36s %12s %12s %12s\n' "document" "whole road" "--tiff" "--ocr"
for document in scan20.pdf colour20.pdf big20.pdf big60.pdf photo.png poster.pdf; do
  name=${document%.*}
  rm -f "$work/${name}_OCR.pdf" "$work/$name.tif" "$work/$name-ocr.pdf"
  road=$(peak "$work/$document")
  tiff=$(peak --tiff "$work/$name.tif" "$work/$document")
  ocr=$(peak --ocr "$work/$name.tif" "$work/$name-ocr.pdf")
  printf '%-36s %9s MiB %8s MiB %8s MiB\n' "$document" "$road" "$tiff" "$ocr"
done
