#!/usr/bin/env bash
# A batch of one-page scans: `zelvan-cli` given every file at once against OCRmyPDF run by GNU
# parallel on the same files, in one run:
#   - zelvan-cli --quiet *.pdf  (one engine for all files, roads running ahead)
#   - parallel ocrmypdf -l deu+eng --output-type pdf --jobs 1 {} {.}_ocrmypdf.pdf ::: *.pdf
#     (one ocrmypdf per core, as GNU parallel starts by default, each with one worker of its
#     own, so that both use every core and no more)
#   - optionally the zelvan-cli of an earlier build, for the change
# The files are the pages of one generated bilevel scan, so each has text of its own. Each
# contender works on its own copy; each figure is the median of the repetitions (wall time).
#
#   bench/road/batch_bench.sh <build> [files (default 50)] [repetitions (default 1)]
#                             [earlier build]
#
# The build folder must hold product/zelvan-cli with its libraries and tests/make_fixtures.
set -euo pipefail

build=$(realpath "${1:?usage: $0 <build> [files] [repetitions] [earlier build]}")
files=${2:-50}
repetitions=${3:-1}
earlier=${4:+$(realpath "$4")}
for file in "$build/product/zelvan-cli" "$build/tests/make_fixtures"; do
  [[ -x "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
for tool in ocrmypdf parallel qpdf bc; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done
parallel --version 2>/dev/null | grep -q 'GNU parallel' || { echo "parallel is not GNU parallel" >&2; exit 1; }
cores=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/batch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"
chmod 700 "$work"

"$build/tests/make_fixtures" --scan "$files" "$work/scan.pdf" >/dev/null
mkdir "$work/files"
qpdf --split-pages "$work/scan.pdf" "$work/files/page-%d.pdf"

seconds() {  # runs "$@", prints its wall time in seconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>"$work/stderr.log" || { echo "failed: $*" >&2; tail -5 "$work/stderr.log" >&2; exit 1; }
  end=$(date +%s%N)
  echo "scale=3; ($end - $start) / 1000000000" | bc
}

fresh() { rm -rf "$work/run" && cp -r "$work/files" "$work/run"; }
zelvan() { fresh && "$1/product/zelvan-cli" --quiet "$work"/run/*.pdf; }
ocrmypdf_parallel() {
  fresh && parallel ocrmypdf --quiet -l deu+eng --output-type pdf --jobs 1 {} {.}_ocrmypdf.pdf \
    ::: "$work"/run/*.pdf
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/zelvan" && : >"$work/ocrmypdf" && : >"$work/earlier"
for ((r = 0; r < repetitions; ++r)); do
  seconds zelvan "$build" >>"$work/zelvan"
  [[ $(ls "$work"/run/*_OCR.pdf | wc -l) -eq $files ]] || { echo "zelvan-cli missed files" >&2; exit 1; }
  seconds ocrmypdf_parallel >>"$work/ocrmypdf"
  [[ $(ls "$work"/run/*_ocrmypdf.pdf | wc -l) -eq $files ]] || { echo "ocrmypdf missed files" >&2; exit 1; }
  if [[ -n "$earlier" ]]; then seconds zelvan "$earlier" >>"$work/earlier"; fi
done
z=$(median <"$work/zelvan")
o=$(median <"$work/ocrmypdf")
echo "$files one-page bilevel scans, $cores cores, median of $repetitions"
printf '  zelvan-cli, all files at once          %6.2f s   %.2fx faster than ocrmypdf\n' "$z" \
  "$(echo "scale=4; $o / $z" | bc)"
printf '  parallel ocrmypdf --jobs 1 (%s at once) %6.2f s\n' "$cores" "$o"
if [[ -n "$earlier" ]]; then
  e=$(median <"$work/earlier")
  printf '  earlier zelvan-cli                     %6.2f s\n' "$e"
fi
