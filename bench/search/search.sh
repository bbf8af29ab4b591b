#!/usr/bin/env bash
# What readers' search finds in the searchable PDFs of the road and of OCRmyPDF, in one run,
# on the accuracy corpus (bench/accuracy/make_corpus.py: upright, turned and skewed kinds)
# and on its tilted kinds (bilevel-300, gray-200 and bilevel-150 pages turned by +A and -A
# degrees for each angle A of --tilts):
#   - road:             zelvan-cli KIND.pdf (settings as shipped)
#   - ocrmypdf:         ocrmypdf -l deu+eng --output-type pdf (--rotate-pages on turned kinds)
#   - ocrmypdf-deskew:  the same with --deskew, which replaces each page's image with a
#                       straightened one (skewed and tilted kinds only)
# For each kind, tool and reader (search.py: poppler as Evince calls it and one line at a
# time, pdf.js's find controller as Firefox's find bar, MuPDF's page search): the share of
# the known text's distinct words and three-word phrases of one printed line that the search
# finds as often as they occur, and beside it the word fit of bench/accuracy/score.py
# (pdftotext -bbox words against the known word boxes: mean IoU / share with IoU >= 0.5).
#
#   bench/search/search.sh <build folder, Release> [--pages N (default 2)] [--kinds REGEX]
#       [--tilts A,B,... (default 0.5,1,2,3.5,5)] [--only road|ocrmypdf|ocrmypdf-deskew]...
#       [--tsv FILE]
#
# The build folder must hold product/zelvan-cli with product/dynapdf.so and
# product/bin/NSOCR.so (see bench/accuracy/accuracy.sh for the cmake lines).
# --kinds keeps the kinds whose name matches (Python re.search), --tilts '' drops the tilted
# kinds; --only may be given more than once, or with a comma-separated list. Every kind has
# a paper-only cover page besides its N pages of text. pdf.js is installed from the lockfile
# beside this script (npm ci) on the first run.
# The Markdown tables go to standard output (the second compares each skewed or tilted kind
# with the same pages level), progress to standard error, the raw numbers to the TSV file
# (default search.tsv in the current folder). SEARCH_KEEP=DIR keeps the corpus and every
# output in a folder below DIR.
set -euo pipefail

usage() { sed -n '/^#   bench/,/^#       \[--tsv/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $# -ge 1 && $1 != -* ]] || usage
build=$(realpath "$1")
shift
pages=2 kinds="" tilts="0.5,1,2,3.5,5" tsv="search.tsv" tools=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --pages) pages=${2:?}; shift 2 ;;
    --kinds) kinds=${2:?}; shift 2 ;;
    --tilts) tilts=$2; shift 2 ;;
    --only) IFS=, read -ra more <<<"${2:?}"; tools+=("${more[@]}"); shift 2 ;;
    --tsv) tsv=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ ${#tools[@]} -gt 0 ]] || tools=(road ocrmypdf ocrmypdf-deskew)
for tool in "${tools[@]}"; do
  [[ $tool == road || $tool == ocrmypdf || $tool == ocrmypdf-deskew ]] ||
    { echo "unknown tool $tool" >&2; exit 1; }
done

here=$(cd "$(dirname "$0")" && pwd)
accuracy="$here/../accuracy"
python=/usr/bin/python3  # python3-gi, gir1.2-poppler-0.18, python3-pil, python3-img2pdf are its own
for file in "$build/product/zelvan-cli" "$build/product/bin/NSOCR.so" "$build/product/dynapdf.so"; do
  [[ -f "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
needed=(pdftoppm pdftotext pdfinfo mutool node npm "$python")
[[ " ${tools[*]} " != *" ocrmypdf"* ]] || needed+=(ocrmypdf)
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool (scripts/install-deps.sh --bench)" >&2; exit 1; }
done
"$python" -c 'import gi; gi.require_version("Poppler", "0.18")' 2>/dev/null ||
  { echo "missing poppler's GObject binding (python3-gi, gir1.2-poppler-0.18)" >&2; exit 1; }
if [[ ! -f "$here/node_modules/.package-lock.json" ||
      "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]]; then
  echo "installing pdf.js (npm ci)" >&2
  (cd "$here" && npm ci --omit=optional --no-audit --no-fund --loglevel=error >&2)
fi
stamp="create with Zelvan from Kestrum Software"  # the converter's stamp on page 1

if [[ -n "${SEARCH_KEEP:-}" ]]; then
  mkdir -p "$SEARCH_KEEP"
  work=$(mktemp -d "$(realpath "$SEARCH_KEEP")/search-XXXXXX")
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/search-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/cache"
for tool in "${tools[@]}"; do mkdir -p "$work/$tool"; done
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" TMPDIR="$work/cache" XDG_CACHE_HOME="$work/cache"

echo "making the corpus ($pages pages a kind) in $work/corpus" >&2
"$python" "$accuracy/make_corpus.py" "$work/corpus" --pages "$pages" --kinds "$kinds" --tilts "$tilts"
[[ -s "$work/corpus/kinds.tsv" ]] || { echo "no kind matches '$kinds'" >&2; exit 1; }

# Each runner makes $work/<tool>/<kind>.out.pdf, or fails with its messages in
# $work/<tool>/<kind>.log; a tool that does not apply to a group returns 2.
run_road() {
  local kind=$1 dir="$work/road"
  cp "$work/corpus/$kind.pdf" "$dir/$kind.pdf"
  "$build/product/zelvan-cli" -q "$dir/$kind.pdf" >"$dir/$kind.log" 2>&1 || return 1
  mv "$dir/${kind}_OCR.pdf" "$dir/$kind.out.pdf"
}

run_ocrmypdf() {
  local kind=$1 group=$2 dir=$work/$3 extra=()
  [[ $group != turned ]] || extra+=(--rotate-pages)
  if [[ $3 == ocrmypdf-deskew ]]; then
    [[ $group == skewed || $group == tilted ]] || return 2
    extra+=(--deskew)
  fi
  ocrmypdf -q -l deu+eng --output-type pdf "${extra[@]}" "$work/corpus/$kind.pdf" \
    "$dir/$kind.out.pdf" >"$dir/$kind.log" 2>&1
}

raw="$work/raw.tsv"
printf 'kind\tgroup\ttool\treader\twords_found\twords\tphrases_found\tphrases\tmatched\tiou_sum\tiou_ge_0.5\ttruth_words\n' >"$raw"
total=$(wc -l <"$work/corpus/kinds.tsv")
number=0
while IFS=$'\t' read -r kind group _; do
  number=$((number + 1))
  for tool in "${tools[@]}"; do
    status=0
    case $tool in
      road) run_road "$kind" </dev/null || status=$? ;;
      *) run_ocrmypdf "$kind" "$group" "$tool" </dev/null || status=$? ;;
    esac
    [[ $status -ne 2 ]] || continue
    printf '[%d/%d] %s: %s ... ' "$number" "$total" "$kind" "$tool" >&2
    if [[ $status -ne 0 ]]; then
      echo "failed (see $work/$tool/$kind.log)" >&2
      printf '%s\t%s\t%s\tfailed\t\t\t\t\t\t\t\t\n' "$kind" "$group" "$tool" >>"$raw"
      continue
    fi
    out="$work/$tool/$kind.out.pdf"
    drop=()
    [[ $tool != road ]] || drop=(--drop "$stamp")
    # OCRmyPDF's --deskew and --rotate-pages redraw the page: its words are scored in
    # whichever turn fits the page.
    [[ $tool == road || $group == upright ]] || drop+=(--any-turn)
    read -r matched iou_sum good words < <("$python" "$accuracy/score.py" \
      "$work/corpus/$kind.words.tsv" "$work/corpus/$kind.pdf" "$out" "${drop[@]}")
    "$python" "$here/search.py" "$work/corpus/$kind.txt" "$out" | while read -r reader wf w pf p; do
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$group" "$tool" "$reader" \
        "$wf" "$w" "$pf" "$p" "$matched" "$iou_sum" "$good" "$words" >>"$raw"
      printf '%s %d/%d words, %d/%d phrases; ' "$reader" "$wf" "$w" "$pf" "$p" >&2
    done
    awk -v m="$matched" -v i="$iou_sum" 'BEGIN {printf "fit %.3f\n", m ? i / m : 0}' >&2
  done
done <"$work/corpus/kinds.tsv"

cp "$raw" "$tsv"
"$python" "$here/search.py" --table "$raw"
echo "raw numbers: $tsv${SEARCH_KEEP:+; outputs kept in $work}" >&2
