#!/usr/bin/python3
"""The page images of one output PDF against its source, and the summary table.

    measure.py page SOURCE.pdf OUTPUT.pdf
        prints: size, PSNR of page 1 outside the stamp's box, PSNR of page 2 (whole; "-" for a
        one-page file), pages whose JPEG or JPEG 2000 data is the source's own bytes, page 1's image
        data kept outside the stamp's blocks (yes/no/-), how page 1's image is stored
    measure.py table RAW.tsv
        prints the Markdown table and the bars, from the lines `page` gave for each tool

PSNR: both files' pages rendered by mutool draw at 150 dpi in RGB; 99 means identical. The
stamp's box is the bottom 32 points of page 1 from 200 points left of its right edge: the
converter writes its 7-point stamp there, and the MCUs it touches stay within it (16 of a
72-dpi JPEG's pixels are 16 points).
"""

import math
import os
import statistics
import subprocess
import sys
import tempfile

import pikepdf
from PIL import Image, ImageChops, ImageStat

DPI = 150
STAMP_W, STAMP_H = 200, 32  # points


def render(pdf, page, folder, name):
    out = os.path.join(folder, f"{name}-{page}.ppm")
    subprocess.run(["mutool", "draw", "-q", "-r", str(DPI), "-c", "rgb", "-o", out, pdf,
                    str(page)], check=True, stderr=subprocess.DEVNULL)
    return Image.open(out)


def psnr(a, b, leave_out=None):
    if a.size != b.size:
        return None
    diff = ImageChops.difference(a, b)
    pixels = a.size[0] * a.size[1]
    if leave_out is not None:
        box = tuple(max(0, min(v, a.size[i % 2])) for i, v in enumerate(leave_out))
        diff.paste((0, 0, 0), box)
        pixels -= (box[2] - box[0]) * (box[3] - box[1])
    squares = sum(ImageStat.Stat(diff).sum2)
    if squares == 0:
        return 99.0
    return 10 * math.log10(255 * 255 * pixels * 3 / squares)


def page_images(pdf):
    """Each page's image XObjects (directly on the page), as pikepdf streams."""
    result = []
    for page in pdf.pages:
        images = []
        resources = page.obj.get("/Resources", {})
        for _, obj in resources.get("/XObject", {}).items():
            if obj.get("/Subtype") == "/Image":
                images.append(obj)
        result.append(images)
    return result


def last_filter(image):
    filt = image.get("/Filter")
    if isinstance(filt, pikepdf.Array):
        filt = filt[len(filt) - 1] if len(filt) else None
    return str(filt) if filt is not None else ""


def describe(image):
    if image is None:
        return "-"
    filt = last_filter(image)
    name = {"/DCTDecode": "JPEG", "/CCITTFaxDecode": "G4", "/FlateDecode": "Flate",
            "/JPXDecode": "JPX", "/JBIG2Decode": "JBIG2"}.get(str(filt), str(filt))
    space = image.get("/ColorSpace")
    if isinstance(space, pikepdf.Array):
        space = "indexed" if str(space[0]) == "/Indexed" else str(space[0])
    elif space is not None:
        space = str(space)
    space = {"/DeviceRGB": "RGB", "/DeviceGray": "gray", "/ICCBased": "ICC"}.get(
        str(space), str(space))
    if image.get("/BitsPerComponent") == 1:
        space = "1-bit"
    return f"{name} {int(image.Width)}x{int(image.Height)} {space}"


def dct(image):
    return image is not None and last_filter(image) == "/DCTDecode"


def coded(image):
    """JPEG or JPEG 2000: data a tool can keep as it is or code again."""
    return image is not None and last_filter(image) in ("/DCTDecode", "/JPXDecode")


def page_command(source, output):
    with tempfile.TemporaryDirectory() as folder, pikepdf.open(source) as src, \
            pikepdf.open(output) as out:
        count = len(src.pages)
        box = src.pages[0].mediabox
        width, height = float(box[2]) - float(box[0]), float(box[3]) - float(box[1])
        s = DPI / 72
        stamp = (round((width - STAMP_W) * s), round((height - STAMP_H) * s),
                 round(width * s) + 1, round(height * s) + 1)
        first = psnr(render(source, 1, folder, "source"), render(output, 1, folder, "output"),
                     stamp)
        second = None
        if count > 1:
            second = psnr(render(source, 2, folder, "source"),
                          render(output, 2, folder, "output"))
        source_images = page_images(src)
        output_images = page_images(out)
        kept = 0
        jpeg = any(coded(i) for images in source_images for i in images)
        for mine, theirs in zip(source_images, output_images):
            raw = {bytes(i.read_raw_bytes()) for i in mine if coded(i)}
            if raw and any(bytes(i.read_raw_bytes()) in raw for i in theirs):
                kept += 1
        # Page 1's JPEG keeps the source's blocks outside the stamp's when it decodes as the
        # source does there (at 150 dpi) and is stored at the source's size.
        first_image = output_images[0][0] if output_images and output_images[0] else None
        source_first = source_images[0][0] if source_images and source_images[0] else None
        blocks = "-"
        if dct(source_first):
            same_size = (first_image is not None and source_first is not None and
                         int(first_image.Width) == int(source_first.Width) and
                         int(first_image.Height) == int(source_first.Height))
            blocks = "yes" if dct(first_image) and same_size and first == 99.0 else "no"
        fmt = lambda v: "-" if v is None else f"{v:.1f}"
        print("\t".join([str(os.path.getsize(output)), fmt(first), fmt(second),
                         f"{kept}/{count}" if jpeg else "-", blocks, describe(first_image)]))


def table_command(raw):
    rows = []
    with open(raw) as file:
        header = file.readline().rstrip("\n").split("\t")
        for line in file:
            rows.append(dict(zip(header, line.rstrip("\n").split("\t"))))
    kinds = []
    for row in rows:
        if row["kind"] not in kinds:
            kinds.append(row["kind"])
    by = {(r["kind"], r["tool"]): r for r in rows}

    def num(row, key):
        try:
            return float(row[key])
        except (KeyError, TypeError, ValueError):
            return None

    print("| scan | source KB | ours KB | / OCRmyPDF | / OCRmyPDF --output-type pdf | "
          "PSNR p1 (p2), ours | PSNR p1, OCRmyPDF | JPEG/JPX bytes kept (p1 blocks) | "
          "s/page ours / OCRmyPDF | ours stored as |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    ratios, failures = [], []
    for kind in kinds:
        road, ocr, ocrpdf = by.get((kind, "road")), by.get((kind, "ocrmypdf")), \
            by.get((kind, "ocrmypdf-pdf"))
        if road is None or road.get("bytes") in (None, "", "failed"):
            print(f"| {kind} | | failed | | | | | | | |")
            failures.append(f"{kind}: the road failed")
            continue
        ours = num(road, "bytes")
        source = num(road, "source_bytes")
        ratio = ours / num(ocr, "bytes") if ocr and num(ocr, "bytes") else None
        ratio_pdf = ours / num(ocrpdf, "bytes") if ocrpdf and num(ocrpdf, "bytes") else None
        p1, p2 = num(road, "psnr1"), num(road, "psnr2")
        placed = road["placement"] != "upright"
        fmt = road["format"]
        # The bars.
        floor = 30.0 if placed else 35.0
        if fmt == "g4" and not placed:
            floor = 99.0
        for label, value in (("page 1", p1), ("page 2", p2)):
            if value is not None and value < floor:
                failures.append(f"{kind}: {label} {value:.1f} dB < {floor:.0f}")
        if ratio is not None:
            ratios.append(ratio)
            if ratio > 1.15:
                failures.append(f"{kind}: {ratio:.2f}x OCRmyPDF's size > 1.15")
        if fmt.startswith("jpeg") and not placed:
            pages = road["kept"].split("/")
            if len(pages) == 2 and (int(pages[0]) < int(pages[1]) - 1 or road["blocks"] != "yes"):
                failures.append(f"{kind}: JPEG bytes kept on {road['kept']} pages, page 1's "
                                f"blocks {road['blocks']}")
        seconds = num(road, "seconds")
        pages_n = num(road, "pages") or 1
        ocr_seconds = num(ocr, "seconds") if ocr else None
        speed = f"{seconds / pages_n:.1f}" if seconds is not None else "-"
        speed += f" / {ocr_seconds / pages_n:.1f}" if ocr_seconds is not None else ""
        psnr_text = "-" if p1 is None else f"{p1:.1f}"
        psnr_text += "" if p2 is None else f" ({p2:.1f})"
        ocr_psnr = num(ocr, "psnr1") if ocr else None
        kept = road["kept"] if road["kept"] != "-" else "-"
        if road["blocks"] != "-":
            kept += f" ({road['blocks']})"
        print(f"| {kind} | {source / 1024:.0f} | {ours / 1024:.0f} | "
              f"{'-' if ratio is None else f'{ratio:.2f}'} | "
              f"{'-' if ratio_pdf is None else f'{ratio_pdf:.2f}'} | {psnr_text} | "
              f"{'-' if ocr_psnr is None else f'{ocr_psnr:.1f}'} | {kept} | {speed} | "
              f"{road['stored']} |")
    print()
    if ratios:
        print(f"Median size against OCRmyPDF's default output: {statistics.median(ratios):.2f}x "
              f"(bar: at most 1.0x); largest {max(ratios):.2f}x (bar: 1.15x).")
        if statistics.median(ratios) > 1.0:
            failures.append(f"median {statistics.median(ratios):.2f}x > 1.0")
    print()
    if failures:
        print("Bars not met:")
        for failure in failures:
            print(f"- {failure}")
    else:
        print("Every bar is met.")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "page":
        page_command(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table_command(sys.argv[2])
    else:
        sys.exit(__doc__)
