#!/usr/bin/env bash
# The whole road (zelvan-cli FILE.pdf) against OCRmyPDF and against the limit, in one run,
# on the same generated multi-page scan whose text is known:
#   - wall time and peak memory of zelvan-cli and of ocrmypdf -l deu+eng --output-type pdf
#   - the limit: the tesseract program alone on the same pages rendered at 300 dpi
#     (pdftoppm), every core busy (xargs -P nproc), OMP_THREAD_LIMIT=1; once with one
#     process per page (each loads the language models), once with one process per core
#     working through its share of the pages (models loaded once per core: the stricter limit)
#   - output sizes, and the character error rate of both PDFs' text (pdftotext) against the
#     known text
#
#   bench/road/road_bench.sh <build folder, Release> [pages (default 16)] [repetitions (default 1)]
#                            [document: scan (default) | dense]
#
# scan: make_fixtures --scan, short paragraphs on mostly empty pages; dense: make_dense_scan.py,
# about 45 lines of text a page, where recognition outweighs everything else.
#
# The build folder must hold product/zelvan-cli with its libraries and tests/make_fixtures:
#   cmake --build <folder> --target zelvan-cli dynapdf nsocr zelvan_make_fixtures
# With several repetitions each figure is the median; the three contenders take turns.
set -euo pipefail

build=$(realpath "${1:?usage: $0 <build folder> [pages] [repetitions]}")
pages=${2:-16}
repetitions=${3:-1}
document=${4:-scan}
here=$(cd "$(dirname "$0")" && pwd)
cli="$build/product/zelvan-cli"
make_fixtures="$build/tests/make_fixtures"
for file in "$cli" "$make_fixtures" "$build/product/bin/NSOCR.so" "$build/product/dynapdf.so"; do
  [[ -x "$file" || -f "$file" ]] || { echo "missing $file" >&2; exit 1; }
done
for tool in ocrmypdf tesseract pdftoppm pdftotext mutool python3 bc c++ /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done
cores=$(nproc)
stamp="create with Zelvan from Kestrum Software"  # the converter's stamp on page 1

work=$(mktemp -d "${TMPDIR:-/tmp}/road-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
c++ -O2 -std=c++20 -I "$here/../../tests/support" "$here/cer.cpp" -o "$work/cer"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work"

case "$document" in
  scan) "$make_fixtures" --scan "$pages" "$work/scan.pdf" >/dev/null ;;
  dense) python3 "$here/make_dense_scan.py" "$pages" "$work/scan.pdf" "$work/scan.txt" ;;
  *) echo "unknown document kind $document" >&2; exit 1 ;;
esac
[[ -f "$work/scan.txt" ]] || { echo "the generator wrote no scan.txt" >&2; exit 1; }

# Runs "$@" under /usr/bin/time -v; appends "<seconds> <peak KiB>" to the file $1.
measure() {
  local record=$1
  shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/time.log" "$@" >/dev/null 2>"$work/stderr.log" || {
    echo "failed: $*" >&2; cat "$work/stderr.log" >&2; exit 1; }
  end=$(date +%s%N)
  local peak
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.log")
  echo "$(( (end - start) / 1000000 )) $peak" >>"$record"
}

median() {  # median of column $2 of file $1
  sort -n -k"$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {print v[int((NR+1)/2)]}'
}

# The limit's input: the pages at 300 dpi, 1-bit as the road renders 1-bit scans (pdftoppm
# writes -mono pages as PBM; with -png they would come out as 24-bit colour).
pdftoppm -r 300 -mono "$work/scan.pdf" "$work/page"  # 1-bit PBM

road_limit() {
  ls "$work"/page*.pbm | OMP_THREAD_LIMIT=1 xargs -P "$cores" -I{} \
    tesseract {} {} -l deu+eng txt 2>/dev/null
}
# One list of pages per core, dealt out in turn.
ls "$work"/page*.pbm | awk -v n="$cores" -v w="$work" '{print > (w "/share" (NR - 1) % n ".lst")}'
road_limit_per_core() {
  ls "$work"/share*.lst | OMP_THREAD_LIMIT=1 xargs -P "$cores" -I{} \
    tesseract {} {} -l deu+eng txt 2>/dev/null
}

for ((run = 1; run <= repetitions; ++run)); do
  rm -f "$work/scan_OCR.pdf" "$work/ocrmypdf.pdf" "$work"/page*.pbm.txt "$work"/share*.lst.txt
  mkdir -p "$work/cache"
  measure "$work/road.rec" env TMPDIR="$work/cache" XDG_CACHE_HOME="$work/cache" "$cli" -q "$work/scan.pdf"
  measure "$work/ocrmypdf.rec" ocrmypdf -q -l deu+eng --output-type pdf "$work/scan.pdf" "$work/ocrmypdf.pdf"
  measure "$work/limit.rec" bash -c "$(declare -f road_limit); work='$work' cores=$cores road_limit"
  measure "$work/limitcore.rec" bash -c "$(declare -f road_limit_per_core); work='$work' cores=$cores road_limit_per_core"
done

# The road's two halves on their own, once: rendering into the intermediate TIFF (also wanted
# for the output-size bar), and recognising that TIFF into a PDF.
measure "$work/half_tiff.rec" env TMPDIR="$work/cache" XDG_CACHE_HOME="$work/cache" "$cli" -q --tiff "$work/scan.tif" "$work/scan.pdf"
measure "$work/half_ocr.rec" env TMPDIR="$work/cache" XDG_CACHE_HOME="$work/cache" "$cli" -q --ocr "$work/scan.tif" "$work/half.pdf"

pdftotext "$work/scan_OCR.pdf" "$work/road.txt"
pdftotext "$work/ocrmypdf.pdf" "$work/ocrmypdf.txt"
cat "$work"/page*.pbm.txt >"$work/limit.txt"
read -r road_edits ref_len road_cer_raw < <("$work/cer" "$work/scan.txt" "$work/road.txt")
read -r road_edits_nostamp _ road_cer < <("$work/cer" "$work/scan.txt" "$work/road.txt" --drop "$stamp")
read -r omp_edits _ omp_cer < <("$work/cer" "$work/scan.txt" "$work/ocrmypdf.txt")
read -r limit_edits _ limit_cer < <("$work/cer" "$work/scan.txt" "$work/limit.txt")

road_ms=$(median "$work/road.rec" 1); road_kb=$(median "$work/road.rec" 2)
omp_ms=$(median "$work/ocrmypdf.rec" 1); omp_kb=$(median "$work/ocrmypdf.rec" 2)
limit_ms=$(median "$work/limit.rec" 1)
limitcore_ms=$(median "$work/limitcore.rec" 1)
size() { stat -c %s "$1"; }

echo "road bench: $pages pages ($document), $cores cores, $repetitions run(s), medians"
printf '%-34s %9s %11s %12s %8s\n' "" "wall s" "peak MiB" "output KiB" "CER"
printf '%-34s %9.2f %11.1f %12.1f %8.4f\n' "zelvan-cli (whole road)" \
  "$(bc -l <<<"$road_ms/1000")" "$(bc -l <<<"$road_kb/1024")" \
  "$(bc -l <<<"$(size "$work/scan_OCR.pdf")/1024")" "$road_cer"
printf '%-34s %9.2f %11.1f %12.1f %8.4f\n' "ocrmypdf -l deu+eng" \
  "$(bc -l <<<"$omp_ms/1000")" "$(bc -l <<<"$omp_kb/1024")" \
  "$(bc -l <<<"$(size "$work/ocrmypdf.pdf")/1024")" "$omp_cer"
printf '%-34s %9.2f %11s %12s %8.4f\n' "limit: tesseract per page" \
  "$(bc -l <<<"$limit_ms/1000")" "-" "-" "$limit_cer"
printf '%-34s %9.2f\n' "limit: tesseract per core" "$(bc -l <<<"$limitcore_ms/1000")"
echo
printf 'speed-up over OCRmyPDF          %6.2fx   (bar >= 1.30x)\n' "$(bc -l <<<"$omp_ms/$road_ms")"
printf 'road / limit (process per page) %6.2fx   (bar <= 1.15x)\n' "$(bc -l <<<"$road_ms/$limit_ms")"
printf 'road / limit (process per core) %6.2fx   (bar <= 1.15x)\n' "$(bc -l <<<"$road_ms/$limitcore_ms")"
printf 'road halves: render to TIFF %.2f s, recognise TIFF to PDF %.2f s\n' \
  "$(bc -l <<<"$(cut -d' ' -f1 "$work/half_tiff.rec")/1000")" \
  "$(bc -l <<<"$(cut -d' ' -f1 "$work/half_ocr.rec")/1000")"
printf 'every run (ms): road %s | ocrmypdf %s | limit per page %s | per core %s\n' \
  "$(cut -d' ' -f1 "$work/road.rec" | paste -sd' ')" "$(cut -d' ' -f1 "$work/ocrmypdf.rec" | paste -sd' ')" \
  "$(cut -d' ' -f1 "$work/limit.rec" | paste -sd' ')" "$(cut -d' ' -f1 "$work/limitcore.rec" | paste -sd' ')"
printf 'CER road / OCRmyPDF             %s / %s   (edits %s / %s of %s characters)\n' \
  "$road_cer" "$omp_cer" "$road_edits_nostamp" "$omp_edits" "$ref_len"
printf 'CER road with its page-1 stamp  %s   (edits %s)\n' "$road_cer_raw" "$road_edits"
printf 'intermediate TIFF %.1f KiB, output PDF %.1f KiB: %+.1f KiB per page\n' \
  "$(bc -l <<<"$(size "$work/scan.tif")/1024")" "$(bc -l <<<"$(size "$work/scan_OCR.pdf")/1024")" \
  "$(bc -l <<<"($(size "$work/scan_OCR.pdf")-$(size "$work/scan.tif"))/1024/$pages")"
