#!/usr/bin/env bash
# A 20-page mixed scan for the cancel bench: bilevel scan pages, colour scan pages and dense
# text pages (about 45 lines each, whose layout analysis takes longest), interleaved.
#
#   bench/cancel/make_mixed_scan.sh <build folder> <out.pdf>
#
# Needs the build's tests/make_fixtures, and qpdf, mutool, pdftoppm and python3.
set -euo pipefail
build=$(realpath "${1:?usage: $0 <build folder> <out.pdf>}")
out=${2:?usage: $0 <build folder> <out.pdf>}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/mixed-scan-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
"$build/tests/make_fixtures" --scan 7 "$work/bilevel.pdf" >/dev/null 2>&1
"$build/tests/make_fixtures" --scan-colour 7 "$work/colour.pdf" >/dev/null 2>&1
python3 "$here/../road/make_dense_scan.py" 6 "$work/dense.pdf" "$work/dense.txt"
qpdf --empty --pages \
  "$work/dense.pdf" 1 "$work/bilevel.pdf" 1-2 "$work/colour.pdf" 1-2 \
  "$work/dense.pdf" 2 "$work/bilevel.pdf" 3-4 "$work/colour.pdf" 3-4 \
  "$work/dense.pdf" 3-4 "$work/bilevel.pdf" 5-7 "$work/colour.pdf" 5-7 \
  "$work/dense.pdf" 5-6 -- "$out"
