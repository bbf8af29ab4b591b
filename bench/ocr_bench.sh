#!/usr/bin/env bash
# OCR engine bench: recognises an N-page TIFF (Group 4 and JPEG pages of dense text at 300 dpi)
# with bin/NSOCR.so using one worker and all workers, and with the tesseract program page by
# page, and reports seconds per page, the speed-up, the output size per page and peak memory.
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
for tool in mutool pdftoppm tiffcp tiffsplit tesseract python3; do
  command -v "$tool" >/dev/null || { echo "missing tool $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ocr-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
driver="$work/ocr_bench"
c++ -O2 -std=c++20 -I "$source_dir/platform/ocrengine" "$source_dir/bench/ocr/ocr_bench.cpp" \
  -o "$driver" -ldl

# Dense pages of text: English and German words, 11 pt, about 45 lines a page.
python3 - "$work" "$pages" <<'PY'
import random, sys
work, pages = sys.argv[1], int(sys.argv[2])
words = ("the of and to in is that for it as was with be by on not he this are or his from at "
         "which but have an they you were her she there been one all we their has would when "
         "der die und in den von zu das mit sich des auf für ist im dem nicht ein eine als auch "
         "es an werden aus er hat dass sie nach wird bei einer um am sind noch wie einem über "
         "Rechnung Lieferung Prüfung Größe Straße Bericht invoice delivery report quarter "
         "warehouse customer account payment 2024 1.250,00 EUR 17% page section").split()
rnd = random.Random(7)
for p in range(pages):
    lines = ["%%MediaBox 0 0 595 842", "%%Font F1 Helvetica Latin", "%%Font F2 Times-Roman Latin",
             "BT /F%d 11 Tf 60 780 Td 16 TL" % (1 + p % 2)]
    for _ in range(45):
        text, n = [], 0
        while n < 80:
            w = rnd.choice(words); text.append(w); n += len(w) + 1
        s = " ".join(text).encode("latin-1")
        esc = "".join("\\%03o" % b if b > 127 or b in b"()\\" else chr(b) for b in s)
        lines.append("(%s) Tj T*" % esc)
    lines.append("ET")
    open("%s/page%03d.txt" % (work, p), "w").write("\n".join(lines) + "\n")
PY

parts=()
for ((p = 0; p < pages; p++)); do
  n=$(printf %03d "$p")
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
  parts+=("$work/part$n.tif")
done
tiff="$work/input.tif"
tiffcp "${parts[@]}" "$tiff"
tiff_bytes=$(stat -c %s "$tiff")

run_engine() { # workers label
  rm -f "$work/out-$1.pdf"
  local line
  line=$("$driver" "$engine" "$tiff" "$work/out-$1.pdf" "$1")
  echo "$line" >&2
  python3 - "$line" <<'PY'
import re, sys
m = re.search(r"recognition ([0-9.]+) s.*total ([0-9.]+) s, cpu ([0-9.]+) s.*peak RSS (\d+) MB", sys.argv[1])
print(m.group(1), m.group(2), m.group(4), m.group(3))
PY
}

cores=$(nproc)
echo "load before the runs: $(cut -d' ' -f1-3 /proc/loadavg) on $cores cores" >&2
read -r rec1 total1 rss1 cpu1 < <(run_engine 1)
read -r recn totaln rssn cpun < <(run_engine 0)
pdf_bytes=$(stat -c %s "$work/out-0.pdf")
qpdf --check "$work/out-0.pdf" >/dev/null && check=ok || check=FAILED

# Cancel two seconds into a run: how long until the engine reports that it has stopped.
cancel_line=$(OCR_BENCH_CANCEL_AFTER=2 "$driver" "$engine" "$tiff" "$work/out-cancel.pdf" 0)

# tesseract, page by page on the same pages: once one page after the other (its own OpenMP
# threads), once with every core busy (one page per core, one thread each).
mkdir -p "$work/pages"
tiffsplit "$tiff" "$work/pages/p" >/dev/null
start=$(date +%s.%N)
for f in "$work"/pages/p*.tif; do tesseract "$f" "${f%.tif}" -l deu+eng pdf >/dev/null 2>&1; done
end=$(date +%s.%N)
tess_seq=$(echo "$end - $start" | bc -l)
start=$(date +%s.%N)
ls "$work"/pages/p*.tif | OMP_THREAD_LIMIT=1 xargs -P "$cores" -I{} sh -c \
  'tesseract "$1" "${1%.tif}-par" -l deu+eng pdf >/dev/null 2>&1' _ {}
end=$(date +%s.%N)
tess_par=$(echo "$end - $start" | bc -l)

python3 - <<PY
pages = $pages
rec1, total1, recn, totaln = $rec1, $total1, $recn, $totaln
seq, par = $tess_seq, $tess_par
print(f"pages: {pages}, cores: $cores, TIFF {${tiff_bytes}/pages/1024:.1f} KB/page, "
      f"PDF {${pdf_bytes}/pages/1024:.1f} KB/page (+{(${pdf_bytes}-${tiff_bytes})/pages/1024:.1f} KB/page), qpdf --check: $check")
print(f"engine, 1 worker  : {total1/pages:.2f} s/page (recognition {rec1:.2f} s, cpu $cpu1 s), peak RSS $rss1 MB")
print(f"engine, all cores : {totaln/pages:.2f} s/page (recognition {recn:.2f} s, cpu $cpun s), peak RSS $rssn MB")
print(f"speed-up all vs 1 : {total1/totaln:.2f}x wall; CPU per page {$cpu1/pages:.2f} s with 1 "
      f"worker, {$cpun/pages:.2f} s with all (work added by running in parallel: "
      f"{($cpun/$cpu1-1)*100:+.0f}%)")
print("cancel            : $cancel_line")
print(f"tesseract per page, sequential      : {seq/pages:.2f} s/page -> engine is {seq/totaln:.2f}x faster")
print(f"tesseract per page, all cores busy  : {par/pages:.2f} s/page -> engine / limit = {totaln/par:.2f}")
PY
