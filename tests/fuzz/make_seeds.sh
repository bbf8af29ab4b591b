#!/bin/sh
# Writes a small seed corpus of TIFF layouts for the page container fuzzer into $1.
set -eu
out=${1:?usage: make_seeds.sh <folder>}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 24 x 16 pixel images: colour (P6), gray (P5), bilevel (P4).
{ printf 'P6\n24 16\n255\n'; i=0; while [ $i -lt 384 ]; do printf '\200\100\040'; i=$((i+1)); done; } > "$work/c.ppm"
{ printf 'P5\n24 16\n255\n'; i=0; while [ $i -lt 384 ]; do printf '\170'; i=$((i+1)); done; } > "$work/g.pgm"
{ printf 'P4\n24 16\n'; i=0; while [ $i -lt 48 ]; do printf '\252'; i=$((i+1)); done; } > "$work/b.pbm"
ppm2tiff -c none "$work/c.ppm" "$out/rgb-none.tif"
ppm2tiff -c lzw -r 4 "$work/c.ppm" "$out/rgb-lzw.tif"
ppm2tiff -c jpeg "$work/c.ppm" "$out/rgb-jpeg.tif"
ppm2tiff -c packbits -R 150 "$work/g.pgm" "$out/gray-packbits.tif"
ppm2tiff -c zip "$work/g.pgm" "$out/gray-zip.tif"
ppm2tiff -c none "$work/b.pbm" "$out/bilevel-none.tif"
tiffcp -c g4 "$out/bilevel-none.tif" "$out/bilevel-g4.tif"
tiffcp -c g3 "$out/bilevel-none.tif" "$out/bilevel-g3.tif"
tiffcp -t -w 16 -l 16 "$out/rgb-none.tif" "$out/rgb-tiled.tif"
tiffcp -p separate "$out/rgb-none.tif" "$out/rgb-planar.tif"
tiffcp -B "$out/gray-zip.tif" "$out/gray-bigendian.tif"
tiffcp "$out/rgb-lzw.tif" "$out/bilevel-g4.tif" "$out/gray-packbits.tif" "$out/multipage.tif"
