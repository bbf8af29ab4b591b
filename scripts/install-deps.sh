#!/usr/bin/env bash
# Installs the Debian packages this project needs, only those that are missing.
# Idempotent and silent when everything is present. Run as root (or with sudo available).
# Usage: scripts/install-deps.sh [--bench]   (--bench adds the tools the benchmarks compare against)
set -euo pipefail

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # GUI, event loop, local sockets, D-Bus
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev fonts-dejavu-core dbus-daemon dbus-bin
  libxcb1-dev  # real pointer input (XTEST) in the window tests on Xvfb
  # PDF layer (MuPDF, linked statically, with its dependencies)
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev
  libharfbuzz-dev libfreetype-dev libjpeg-dev zlib1g-dev
  # TIFF
  libtiff-dev
  # OCR engine and PDF writer
  libtesseract-dev libleptonica-dev tesseract-ocr-deu tesseract-ocr-eng libqpdf-dev
  tesseract-ocr-osd  # orientation detection: finds pages lying turned on the scan
  # a display server for GUI screenshots
  xvfb xauth
  # Helvetica's metrics for poppler: the tests' PDFs name the base-14 fonts without embedding
  # them, and a substitute of other widths would move their words
  fonts-urw-base35
  # the programs the tests run (scripts/test-programs.txt names each with its package;
  # scripts/check-test-programs.sh fails when one of those packages is missing here)
  poppler-utils qpdf mupdf-tools libtiff-tools openbox libc-bin parallel perl-base
  imagemagick-6.q16
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(tesseract-ocr ocrmypdf time hyperfine python3-pil python3-img2pdf
             tesseract-ocr-fra tesseract-ocr-spa)  # the French and Spanish pages of the accuracy bench
  # bench/search: the readers' own search engines (poppler through its GObject binding,
  # pdf.js from npm under node, MuPDF through mutool run)
  packages+=(python3-gi gir1.2-poppler-0.18 nodejs)
  # bench/pages: the image streams of the PDFs compared
  packages+=(python3-pikepdf)
  # Debian's npm, unless the installed nodejs brings its own (NodeSource's conflicts with it)
  command -v npm >/dev/null || packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "error: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
