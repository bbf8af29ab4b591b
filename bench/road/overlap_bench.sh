#!/usr/bin/env bash
# The whole road (zelvan-cli FILE.pdf) of two builds against the per-core limit, in one run, on
# the same generated bilevel scan:
#   - before: zelvan-cli of a build without the overlapped road (renders every page, then
#     recognises)
#   - after:  zelvan-cli of the build under test (recognises while it renders)
#   - limit:  the tesseract program alone on the very page images the road recognises (the
#     intermediate TIFF of `zelvan-cli --tiff`, split into pages), one process per core, each
#     loading the language models once and working through its share of the pages from a file
#     list into a PDF; OMP_THREAD_LIMIT=1, as every core already has its process
# The three take turns; each figure is the median of the repetitions (wall time).
#
#   bench/road/overlap_bench.sh <build before> <build after> [pages (default 20)]
#                               [repetitions (default 3)]
#
# Each build folder must hold product/zelvan-cli with its libraries; the after build also
# tests/make_fixtures:
#   cmake --build <folder> --target zelvan-cli dynapdf nsocr zelvan_make_fixtures
set -euo pipefail

before=$(realpath "${1:?usage: $0 <build before> <build after> [pages] [repetitions]}")
after=$(realpath "${2:?usage: $0 <build before> <build after> [pages] [repetitions]}")
pages=${3:-20}
repetitions=${4:-3}
for file in "$before/product/zelvan-cli" "$after/product/zelvan-cli" "$after/tests/make_fixtures"; do
  [[ -x "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
for tool in tesseract tiffsplit bc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done
cores=$(nproc)

work=$(mktemp -d "${TMPDIR:-/tmp}/overlap-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"
chmod 700 "$work"

"$after/tests/make_fixtures" --scan "$pages" "$work/scan.pdf" >/dev/null

# The page images the road recognises, one TIFF per page, shared out to the cores in turn.
"$after/product/zelvan-cli" --quiet --tiff "$work/scan.tif" "$work/scan.pdf"
mkdir "$work/pages"
(cd "$work/pages" && tiffsplit "$work/scan.tif" page- >/dev/null)
mapfile -t images < <(ls "$work/pages"/page-*.tif)
for ((c = 0; c < cores; ++c)); do : >"$work/list-$c.txt"; done
for i in "${!images[@]}"; do echo "${images[$i]}" >>"$work/list-$((i % cores)).txt"; done

seconds() {  # runs "$@"; prints its wall time in seconds to stdout, its CPU seconds to $work/cpu
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f '%U %S' -o "$work/time.log" bash -c '"$@"' seconds "$@" >/dev/null \
    2>"$work/stderr.log" ||
    { echo "failed: $*" >&2; cat "$work/stderr.log" >&2; exit 1; }
  end=$(date +%s%N)
  awk '{ print $1 + $2 }' "$work/time.log" >>"$work/cpu-$label"
  echo "scale=3; ($end - $start) / 1000000000" | bc
}

road() {  # <build>: the whole road on a fresh copy of the scan
  rm -rf "$work/road" && mkdir "$work/road" && cp "$work/scan.pdf" "$work/road/"
  "$1/product/zelvan-cli" --quiet "$work/road/scan.pdf"
}

limit() {
  rm -f "$work"/limit-*.pdf
  for ((c = 0; c < cores; ++c)); do
    OMP_THREAD_LIMIT=1 tesseract "$work/list-$c.txt" "$work/limit-$c" -l deu+eng pdf 2>/dev/null &
  done
  wait
}

export -f road limit
export work cores
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/before" && : >"$work/after" && : >"$work/limit"
for ((r = 0; r < repetitions; ++r)); do
  label=before seconds road "$before" >>"$work/before"
  label=after seconds road "$after" >>"$work/after"
  label=limit seconds limit >>"$work/limit"
done
b=$(median <"$work/before")
a=$(median <"$work/after")
l=$(median <"$work/limit")
echo "$pages-page bilevel scan, $cores cores, median of $repetitions (wall time; CPU time of all cores)"
printf '  before (render, then recognise)   %6.2f s   CPU %6.2f s\n' "$b" "$(median <"$work/cpu-before")"
printf '  after  (overlapped road)          %6.2f s   CPU %6.2f s   %.1f %% faster than before\n' \
  "$a" "$(median <"$work/cpu-after")" "$(echo "scale=4; (1 - $a / $b) * 100" | bc)"
printf '  limit  (tesseract, one per core)  %6.2f s   CPU %6.2f s   after is %.2fx of it\n' \
  "$l" "$(median <"$work/cpu-limit")" "$(echo "scale=4; $a / $l" | bc)"
echo "  (CPU time that another program takes from these cores shows as wall time beyond CPU / $cores)"
