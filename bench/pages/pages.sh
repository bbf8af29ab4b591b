#!/usr/bin/env bash
# Page images of the searchable PDF against the source's, and their size against OCRmyPDF's,
# in one run, on scans made by make_scans.py (72 to 300 dpi; JPEG gray and colour at quality
# 75 and 90, JPEG 2000, a 16-colour palette, CCITT G4 bilevel, Flate gray and colour; drawn
# upright, turned by 1.9 and -2.5 degrees, or shifted by 10 / -7 points; N pages a kind):
#   - road:          zelvan-cli KIND.pdf (renders, recognises, writes KIND_OCR.pdf)
#   - ocrmypdf:      ocrmypdf -l deu+eng (its default: PDF/A)
#   - ocrmypdf-pdf:  ocrmypdf -l deu+eng --output-type pdf
# For each kind and tool (measure.py): the output's size, PSNR of page 1 rendered at 150 dpi
# by mutool against the source rendered the same way with the converter's stamp box left
# out, PSNR of page 2 whole, the pages whose JPEG data is the source's own bytes, whether
# page 1's JPEG keeps the source's blocks outside the stamp, how page 1 is stored, and
# seconds per page (the tool's wall time on the kind's file / its pages). The summary checks
# the bars: every page >= 35 dB (bilevel: identical), turned or shifted >= 30 dB; no scan
# above 1.15x OCRmyPDF's default output, the median at most 1.0x; upright JPEG scans keep
# their bytes (page 1 outside the stamp's blocks).
#
#   bench/pages/pages.sh <build folder, Release> [--pages N (default 2)] [--kinds REGEX]
#       [--only road|ocrmypdf|ocrmypdf-pdf]... [--tsv FILE]
#
# The build folder must hold product/zelvan-cli with product/dynapdf.so and
# product/bin/NSOCR.so (see bench/accuracy/accuracy.sh for the cmake lines). --kinds keeps the
# kinds whose name matches (Python re.search: 'jpeg', 'turned|offset'); --only may be given
# more than once, or with a comma-separated list. The Markdown table goes to standard output,
# progress to standard error, the raw numbers to the TSV file (default pages.tsv in the
# current folder). PAGES_KEEP=DIR keeps the scans and every output in a folder below DIR.
set -euo pipefail

usage() { sed -n '/^#   bench/,/^#       \[--only/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $# -ge 1 && $1 != -* ]] || usage
build=$(realpath "$1")
shift
pages=2 kinds="" tsv="pages.tsv" tools=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --pages) pages=${2:?}; shift 2 ;;
    --kinds) kinds=${2:?}; shift 2 ;;
    --only) IFS=, read -ra more <<<"${2:?}"; tools+=("${more[@]}"); shift 2 ;;
    --tsv) tsv=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ ${#tools[@]} -gt 0 ]] || tools=(road ocrmypdf ocrmypdf-pdf)
for tool in "${tools[@]}"; do
  [[ $tool == road || $tool == ocrmypdf || $tool == ocrmypdf-pdf ]] ||
    { echo "unknown tool $tool" >&2; exit 2; }
done

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3  # python3-pil and python3-pikepdf are its own
for file in "$build/product/zelvan-cli" "$build/product/bin/NSOCR.so" "$build/product/dynapdf.so"; do
  [[ -f "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
needed=(mutool "$python")
[[ " ${tools[*]} " != *" ocrmypdf"* ]] || needed+=(ocrmypdf)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done
cli="$build/product/zelvan-cli"

if [[ -n "${PAGES_KEEP:-}" ]]; then
  mkdir -p "$PAGES_KEEP"
  work=$(mktemp -d "$(realpath "$PAGES_KEEP")/pages-XXXXXX")
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/pages-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/cache" "$work/road" "$work/ocrmypdf" "$work/ocrmypdf-pdf"
# The engine reads no settings of whoever runs the bench.
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" TMPDIR="$work/cache" XDG_CACHE_HOME="$work/cache" \
  XDG_CONFIG_HOME="$work/config"

echo "making the scans ($pages pages a kind) in $work/scans" >&2
"$python" "$here/make_scans.py" "$work/scans" --pages "$pages" --kinds "$kinds"
[[ -s "$work/scans/kinds.tsv" ]] || { echo "no kind matches '$kinds'" >&2; exit 1; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Each runner makes $work/<tool>/<kind>.out.pdf and prints its milliseconds; a failure leaves
# its messages in $work/<tool>/<kind>.log.
run_road() {
  local kind=$1 dir="$work/road" start
  cp "$work/scans/$kind.pdf" "$dir/$kind.pdf"
  start=$(now_ms)
  "$cli" -q -l deu+eng "$dir/$kind.pdf" >"$dir/$kind.log" 2>&1 || return 1
  echo $(( $(now_ms) - start ))
  mv "$dir/${kind}_OCR.pdf" "$dir/$kind.out.pdf"
}

run_ocrmypdf() {
  local kind=$1 dir="$work/ocrmypdf" start
  start=$(now_ms)
  ocrmypdf -q -l deu+eng "$work/scans/$kind.pdf" "$dir/$kind.out.pdf" >"$dir/$kind.log" 2>&1 ||
    return 1
  echo $(( $(now_ms) - start ))
}

run_ocrmypdf-pdf() {
  local kind=$1 dir="$work/ocrmypdf-pdf" start
  start=$(now_ms)
  ocrmypdf -q -l deu+eng --output-type pdf "$work/scans/$kind.pdf" "$dir/$kind.out.pdf" \
    >"$dir/$kind.log" 2>&1 || return 1
  echo $(( $(now_ms) - start ))
}

raw="$work/raw.tsv"
printf 'kind\tdpi\tformat\tplacement\ttool\tpages\tseconds\tsource_bytes\tbytes\tpsnr1\tpsnr2\tkept\tblocks\tstored\n' >"$raw"
total=$(wc -l <"$work/scans/kinds.tsv")
number=0
while IFS=$'\t' read -r kind dpi format placement kind_pages; do
  number=$((number + 1))
  source="$work/scans/$kind.pdf"
  source_bytes=$(stat -c %s "$source")
  for tool in "${tools[@]}"; do
    printf '[%d/%d] %s: %s ... ' "$number" "$total" "$kind" "$tool" >&2
    if ! ms=$("run_$tool" "$kind" </dev/null); then
      echo "failed (see $work/$tool/$kind.log)" >&2
      printf '%s\t%s\t%s\t%s\t%s\t%s\tfailed\t%s\tfailed\t\t\t\t\t\n' "$kind" "$dpi" "$format" \
        "$placement" "$tool" "$kind_pages" "$source_bytes" >>"$raw"
      continue
    fi
    seconds=$(awk -v ms="$ms" 'BEGIN {printf "%.3f", ms / 1000}')
    IFS=$'\t' read -r bytes psnr1 psnr2 kept blocks stored < <("$python" "$here/measure.py" page \
      "$source" "$work/$tool/$kind.out.pdf")
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$dpi" "$format" \
      "$placement" "$tool" "$kind_pages" "$seconds" "$source_bytes" "$bytes" "$psnr1" "$psnr2" \
      "$kept" "$blocks" "$stored" >>"$raw"
    awk -v s="$seconds" -v p="$kind_pages" -v b="$bytes" -v p1="$psnr1" -v p2="$psnr2" \
      'BEGIN {printf "%.1f s/page, %.0f KB, PSNR %s dB (%s)\n", s / p, b / 1024, p1, p2}' >&2
  done
done <"$work/scans/kinds.tsv"

cp "$raw" "$tsv"
"$python" "$here/measure.py" table "$raw"
echo "raw numbers: $tsv${PAGES_KEEP:+; scans and outputs kept in $work}" >&2
