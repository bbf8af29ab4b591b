#!/usr/bin/env bash
# Recognition quality and speed on hard scans: the road, OCRmyPDF and the tesseract program,
# in one run, on every kind of page of a generated corpus whose text and word boxes are known
# (make_corpus.py: bilevel, gray and colour pages at 150 to 400 dpi, pages turned by 90, 180
# and 270 degrees, pages skewed by 1 to 5 degrees, bilevel pages at a fax's 204 x 196 and
# 204 x 98 dpi; each kind one PDF of the same pages).
#   - road:      zelvan-cli KIND.pdf (renders, recognises, writes KIND_OCR.pdf)
#   - ocrmypdf:  ocrmypdf -l deu+eng --output-type pdf, with --rotate-pages --deskew on the
#                turned and skewed kinds
#   - tesseract: the tesseract program alone (-l deu+eng, pdf output) on the pages the road's
#                converter renders (zelvan-cli --tiff), every core busy (xargs -P nproc,
#                OMP_THREAD_LIMIT=1); the rendering is not timed
# For each kind and tool: the character error rate of the output's text layer (pdftotext
# -raw, scored by bench/road/cer.cpp against the known text; the converter's page-1 stamp is
# taken out of the road's and tesseract's text), seconds per page (the tool's wall time on
# the kind's file / its pages), and word fit (score.py: pdftotext -bbox words, each known word
# matched to an output word of the same text on its page; the mean IoU of the matched boxes,
# and the share of known words found with IoU >= 0.5). Totals per group pool the counts of
# its kinds. The TSV also has cer_layout: the CER of pdftotext's layout order, as a
# poppler-based viewer copies the text.
#
#   bench/accuracy/accuracy.sh <build folder, Release> [--pages N (default 2)] [--kinds REGEX]
#       [--only road|ocrmypdf|tesseract]... [--conf NSOCR.conf] [--tsv FILE]
#       [--text deu+eng|fra|spa] [--lang LANGS]
#
# The build folder must hold product/zelvan-cli with product/dynapdf.so and
# product/bin/NSOCR.so (+ NSOCR.conf):
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVAN_BUILD_TESTS=OFF \
#     -DZELVAN_BUILD_BENCH=ON && cmake --build build/bench --target zelvan-cli dynapdf nsocr
# --kinds keeps the kinds whose name matches (Python re.search: 'turn', '^colour-200$').
# --only may be given more than once, or with a comma-separated list.
# --conf runs the road with a copy of the product whose engine reads this NSOCR.conf.
# --text writes the corpus in that language (make_corpus.py --text); --lang reads it with
# these Tesseract languages (the road's -l, OCRmyPDF's and tesseract's -l; default deu+eng).
# French and Spanish need tesseract-ocr-fra and tesseract-ocr-spa (install-deps.sh --bench).
# The Markdown table goes to standard output, progress to standard error, the raw numbers to
# the TSV file (default accuracy.tsv in the current folder). ACCURACY_KEEP=DIR keeps the
# corpus and every output in a folder below DIR.
set -euo pipefail

usage() { sed -n '/^#   bench/,/^#       \[/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $# -ge 1 && $1 != -* ]] || usage
build=$(realpath "$1")
shift
pages=2 kinds="" conf="" tsv="accuracy.tsv" tools=() text="deu+eng" lang="deu+eng"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --pages) pages=${2:?}; shift 2 ;;
    --kinds) kinds=${2:?}; shift 2 ;;
    --only) IFS=, read -ra more <<<"${2:?}"; tools+=("${more[@]}"); shift 2 ;;
    --conf) conf=$(realpath "${2:?}"); shift 2 ;;
    --tsv) tsv=${2:?}; shift 2 ;;
    --text) text=${2:?}; shift 2 ;;
    --lang) lang=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
[[ ${#tools[@]} -gt 0 ]] || tools=(road ocrmypdf tesseract)
for tool in "${tools[@]}"; do
  [[ $tool == road || $tool == ocrmypdf || $tool == tesseract ]] || { echo "unknown tool $tool" >&2; exit 2; }
done
[[ -z "$conf" || -f "$conf" ]] || { echo "missing $conf" >&2; exit 1; }

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3  # the Debian packages python3-pil and python3-img2pdf are its own
for file in "$build/product/zelvan-cli" "$build/product/bin/NSOCR.so" "$build/product/dynapdf.so"; do
  [[ -f "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
# Only the contenders asked for need their programs.
needed=(tiffsplit qpdf pdftoppm pdftotext pdfinfo mutool c++ "$python")
for tool in "${tools[@]}"; do
  [[ $tool == road ]] || needed+=("$tool")
done
for tool in "${needed[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done
cores=$(nproc)
stamp="create with Zelvan from Kestrum Software"  # the converter's stamp on page 1

if [[ -n "${ACCURACY_KEEP:-}" ]]; then
  mkdir -p "$ACCURACY_KEEP"
  work=$(mktemp -d "$(realpath "$ACCURACY_KEEP")/accuracy-XXXXXX")
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/accuracy-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work/cache" "$work/road" "$work/ocrmypdf" "$work/tesseract"
# The engine reads no settings of whoever runs the bench.
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work" TMPDIR="$work/cache" XDG_CACHE_HOME="$work/cache" \
  XDG_CONFIG_HOME="$work/config"

c++ -O2 -std=c++20 -I "$here/../../tests/support" "$here/../road/cer.cpp" -o "$work/cer"
product="$build/product"
if [[ -n "$conf" ]]; then
  cp -a "$build/product" "$work/product"
  cp "$conf" "$work/product/bin/NSOCR.conf"
  product="$work/product"
fi
cli="$product/zelvan-cli"

echo "making the corpus ($pages pages a kind) in $work/corpus" >&2
"$python" "$here/make_corpus.py" "$work/corpus" --pages "$pages" --kinds "$kinds" --text "$text"
[[ -s "$work/corpus/kinds.tsv" ]] || { echo "no kind matches '$kinds'" >&2; exit 1; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Each runner makes $work/<tool>/<kind>.out.pdf (the searchable output) and prints its milliseconds;
# a failure leaves its messages in $work/<tool>/<kind>.log.
run_road() {
  local kind=$1 dir="$work/road" start
  cp "$work/corpus/$kind.pdf" "$dir/$kind.pdf"
  start=$(now_ms)
  "$cli" -q -l "$lang" "$dir/$kind.pdf" >"$dir/$kind.log" 2>&1 || return 1
  echo $(( $(now_ms) - start ))
  mv "$dir/${kind}_OCR.pdf" "$dir/$kind.out.pdf"
}

run_ocrmypdf() {
  local kind=$1 group=$2 dir="$work/ocrmypdf" start extra=()
  [[ $group == upright ]] || extra=(--rotate-pages --deskew)
  start=$(now_ms)
  ocrmypdf -q -l "$lang" --output-type pdf "${extra[@]}" "$work/corpus/$kind.pdf" \
    "$dir/$kind.out.pdf" >"$dir/$kind.log" 2>&1 || return 1
  echo $(( $(now_ms) - start ))
}

run_tesseract() {
  local kind=$1 dir="$work/tesseract/$1" start
  mkdir -p "$dir"
  "$cli" -q --tiff "$dir/pages.tif" "$work/corpus/$kind.pdf" >"$dir.log" 2>&1 || return 1
  tiffsplit "$dir/pages.tif" "$dir/page-" >>"$dir.log" 2>&1 || return 1
  rm "$dir/pages.tif"
  start=$(now_ms)
  ls "$dir"/page-*.tif | OMP_THREAD_LIMIT=1 xargs -P "$cores" -I{} \
    tesseract {} {} -l "$lang" pdf >>"$dir.log" 2>&1 || return 1
  echo $(( $(now_ms) - start ))
  qpdf --empty --pages "$dir"/page-*.tif.pdf -- "$work/tesseract/$kind.out.pdf" >>"$dir.log" 2>&1
}

raw="$work/raw.tsv"
printf 'kind\tgroup\ttool\tpages\tseconds\tedits\treference\tcer\tmatched\tiou_sum\tiou_ge_0.5\ttruth_words\tcer_layout\n' >"$raw"
total=$(wc -l <"$work/corpus/kinds.tsv")
number=0
while IFS=$'\t' read -r kind group kind_pages; do
  number=$((number + 1))
  for tool in "${tools[@]}"; do
    printf '[%d/%d] %s: %s ... ' "$number" "$total" "$kind" "$tool" >&2
    if ! ms=$("run_$tool" "$kind" "$group" </dev/null); then
      echo "failed (see $work/$tool/$kind.log)" >&2
      printf '%s\t%s\t%s\t%s\tfailed\t\t\t\t\t\t\t\t\n' "$kind" "$group" "$tool" "$kind_pages" >>"$raw"
      continue
    fi
    out="$work/$tool/$kind.out.pdf"
    drop=()
    [[ $tool == ocrmypdf ]] || drop=(--drop "$stamp")
    # The text in the order the tool wrote it (-raw): pdftotext's layout order breaks the
    # words of a skewed text layer into pieces. The layout order's CER goes to the TSV.
    pdftotext -raw -enc UTF-8 "$out" "$work/$tool/$kind.txt"
    pdftotext -enc UTF-8 "$out" "$work/$tool/$kind.layout.txt"
    read -r edits reference cer < <("$work/cer" "$work/corpus/$kind.txt" "$work/$tool/$kind.txt" "${drop[@]}")
    read -r _ _ cer_layout < <("$work/cer" "$work/corpus/$kind.txt" "$work/$tool/$kind.layout.txt" "${drop[@]}")
    # OCRmyPDF redraws a turned page upright (--rotate-pages with --deskew), so its words are
    # scored in whichever turn fits the page.
    fit_options=("${drop[@]}")
    [[ $tool != ocrmypdf || $group == upright ]] || fit_options+=(--any-turn)
    read -r matched iou_sum good words < <("$python" "$here/score.py" \
      "$work/corpus/$kind.words.tsv" "$work/corpus/$kind.pdf" "$out" "${fit_options[@]}")
    seconds=$(awk -v ms="$ms" 'BEGIN {printf "%.3f", ms / 1000}')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$group" "$tool" "$kind_pages" \
      "$seconds" "$edits" "$reference" "$cer" "$matched" "$iou_sum" "$good" "$words" "$cer_layout" >>"$raw"
    awk -v s="$seconds" -v p="$kind_pages" -v c="$cer" -v m="$matched" -v i="$iou_sum" -v g="$good" -v w="$words" \
      'BEGIN {printf "%.2f s/page, CER %.2f %%, IoU %.2f, %.0f %% of words >= 0.5\n",
              s / p, 100 * c, m ? i / m : 0, w ? 100 * g / w : 0}' >&2
  done
done <"$work/corpus/kinds.tsv"

cp "$raw" "$tsv"
"$python" "$here/score.py" --table "$raw" "${tools[@]}"
echo "raw numbers: $tsv${ACCURACY_KEEP:+; outputs kept in $work}" >&2
