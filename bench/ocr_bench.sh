#!/usr/bin/env bash
# OCR engine bench: recognises an N-page TIFF (Group 4, gray JPEG and colour JPEG pages of dense
# text at 300 dpi) with bin/NSOCR.so using one worker and all workers, and with the tesseract
# program page by page; reports seconds per page, the speed-up, the output size per page, peak
# memory and how fast a cancel takes effect.
#
#   bench/ocr_bench.sh <build folder, Release> [pages (default 8)]
#
# The build folder must hold product/bin/NSOCR.so (cmake --build <folder> --target nsocr).
set -euo pipefail

build=$(realpath "${1:?usage: $0 <build folder> [pages]}")
pages=${2:-8}
source_dir=$(cd "$(dirname "$0")/.." && pwd)
engine="$build/product/bin/NSOCR.so"
[[ -f "$engine" ]] || { echo "missing $engine" >&2; exit 1; }
for tool in c++ mutool pdftoppm tiffcp tiffsplit tesseract qpdf awk; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ocr-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
driver="$work/ocr_bench"
c++ -O2 -std=c++20 -I "$source_dir/platform/ocrengine/include" -I "$source_dir/platform/loader" \
  "$source_dir/bench/ocr/ocr_bench.cpp" "$source_dir/platform/loader/SharedLibrary.cpp" \
  -o "$driver" -ldl

# Dense pages of text: English and German words (Latin-1 escapes), 11 pt, 45 lines a page.
for ((p = 0; p < pages; p++)); do
  n=$(printf %03d "$p")
  awk -v seed=$((7 + p)) -v font=$((1 + p % 2)) 'BEGIN {
    n = split("the of and to in is that for it as was with be by on not he this are or his " \
      "from at which but have an they you were her she there been one all we their has would " \
      "der die und in den von zu das mit sich des auf f\\374r ist im dem nicht ein eine als " \
      "auch es an werden aus er hat dass sie nach wird bei einer um am sind noch wie einem " \
      "\\374ber Rechnung Lieferung Pr\\374fung Gr\\366\\337e Stra\\337e Bericht invoice " \
      "delivery report quarter warehouse customer account payment 2024 1.250,00 EUR 17% page", w, " ")
    srand(seed)
    print "%%MediaBox 0 0 595 842"
    print "%%Font F1 Helvetica Latin"
    print "%%Font F2 Times-Roman Latin"
    print "BT /F" font " 11 Tf 60 780 Td 16 TL"
    for (l = 0; l < 45; l++) {
      line = ""
      while (length(line) < 80) line = line (line == "" ? "" : " ") w[1 + int(rand() * n)]
      print "(" line ") Tj T*"
    }
    print "ET"
  }' > "$work/page$n.txt"
  mutool create -o "$work/page$n.pdf" "$work/page$n.txt"
  case $((p % 3)) in
    0) pdftoppm -r 300 -mono -tiff -singlefile "$work/page$n.pdf" "$work/raw$n"
       tiffcp -c g4 -r 100000 "$work/raw$n.tif" "$work/part$n.tif" ;;
    1) pdftoppm -r 300 -gray -tiff -singlefile "$work/page$n.pdf" "$work/raw$n"
       tiffcp -c jpeg:80 -r 4096 "$work/raw$n.tif" "$work/part$n.tif" ;;
    2) pdftoppm -r 300 -tiff -singlefile "$work/page$n.pdf" "$work/raw$n"
       tiffcp -c jpeg:80 -r 4096 "$work/raw$n.tif" "$work/part$n.tif" ;;
  esac
  rm -f "$work/raw$n.tif"
done
tiff="$work/input.tif"
tiffcp "$work"/part*.tif "$tiff"
tiff_bytes=$(stat -c %s "$tiff")

# One engine run: prints "<wall s> <cpu s> <peak RSS MB>".
run_engine() {
  local line
  rm -f "$work/out-$1.pdf"
  line=$("$driver" "$engine" "$tiff" "$work/out-$1.pdf" "$1")
  echo "engine, workers=$1: $line" >&2
  echo "$line" | sed -E 's/.*total ([0-9.]+) s, cpu ([0-9.]+) s.*peak RSS ([0-9]+) MB.*/\1 \2 \3/'
}
now() { date +%s.%N; }

cores=$(nproc)
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores" >&2
read -r wall1 cpu1 rss1 < <(run_engine 1)
read -r walln cpun rssn < <(run_engine 0)
pdf_bytes=$(stat -c %s "$work/out-0.pdf")
qpdf --check "$work/out-0.pdf" >/dev/null && check=ok || check=FAILED

# Cancel two seconds into a run: how long until the engine reports that it has stopped.
cancel_line=$(OCR_BENCH_CANCEL_AFTER=2 "$driver" "$engine" "$tiff" "$work/out-cancel.pdf" 0)

# tesseract on the same pages: one page after the other (with its own OpenMP threads), and
# with every core busy (one page per core, one thread each).
mkdir -p "$work/pages"
tiffsplit "$tiff" "$work/pages/p" >/dev/null
TIMEFORMAT='%R %U %S'
read -r tess_seq tess_seq_user tess_seq_sys < <({ time (
  for f in "$work"/pages/p*.tif; do tesseract "$f" "${f%.tif}" -l deu+eng pdf >/dev/null 2>&1; done
) ; } 2>&1)
read -r tess_par tess_par_user tess_par_sys < <({ time (
  ls "$work"/pages/p*.tif | OMP_THREAD_LIMIT=1 xargs -P "$cores" -I{} sh -c \
    'tesseract "$1" "${1%.tif}-par" -l deu+eng pdf >/dev/null 2>&1' _ {}
) ; } 2>&1)
tess_par_cpu=$(awk -v u="$tess_par_user" -v s="$tess_par_sys" 'BEGIN { print u + s }')
tess_seq_cpu=$(awk -v u="$tess_seq_user" -v s="$tess_seq_sys" 'BEGIN { print u + s }')

awk -v pages="$pages" -v cores="$cores" -v tiff="$tiff_bytes" -v pdf="$pdf_bytes" \
    -v check="$check" -v wall1="$wall1" -v cpu1="$cpu1" -v rss1="$rss1" -v walln="$walln" \
    -v cpun="$cpun" -v rssn="$rssn" -v seq="$tess_seq" -v par="$tess_par" \
    -v cancel="$cancel_line" -v seqcpu="$tess_seq_cpu" -v parcpu="$tess_par_cpu" 'BEGIN {
  printf "pages: %d, cores: %d, TIFF %.1f KB/page, PDF %.1f KB/page (%+.1f KB/page), qpdf --check: %s\n",
    pages, cores, tiff / pages / 1024, pdf / pages / 1024, (pdf - tiff) / pages / 1024, check
  printf "engine, 1 worker  : %.2f s/page, CPU %.2f s/page, peak RSS %d MB\n", wall1 / pages, cpu1 / pages, rss1
  printf "engine, all cores : %.2f s/page, CPU %.2f s/page, peak RSS %d MB\n", walln / pages, cpun / pages, rssn
  printf "speed-up all vs 1 : %.2fx (work added by running in parallel: %+.0f%% CPU)\n",
    wall1 / walln, (cpun / cpu1 - 1) * 100
  printf "cancel            : %s\n", cancel
  printf "tesseract per page, one after the other: %.2f s/page, CPU %.2f s/page -> engine %.2fx faster\n",
    seq / pages, seqcpu / pages, seq / walln
  printf "tesseract per page, every core busy    : %.2f s/page, CPU %.2f s/page -> engine / limit = %.2f (CPU: %.2f)\n",
    par / pages, parcpu / pages, walln / par, cpun / parcpu
}'
