#!/usr/bin/python3
"""Makes the scanned PDFs of bench/pages: one PDF a kind, each page one scanned image.

The pages are drawn here (text set in DejaVu with PIL, a title in colour, a photo-like
gradient, a little scanner grain but on palette images), at the kind's resolution, then stored in the kind's
format and drawn on an A4 page of the scan's own size (to a hundredth of a point) upright,
turned about the page's centre, or shifted by 10 and -7 points:

    make_scans.py OUT_DIR [--pages N] [--kinds REGEX]

Writes OUT_DIR/KIND.pdf for each kind, and OUT_DIR/kinds.tsv with one line a kind: name,
dpi (across x down for a fax's two resolutions), format, placement, pages. Formats: jpeg-{gray,colour}-{75,90} (the JPEG's bytes as the
image's data, DCTDecode), jpx-{gray,colour} (JPEG 2000, JPXDecode), indexed (a 16-colour
palette, Flate), g4 (bilevel, CCITT Group 4), flate-{gray,colour}.
"""

import argparse
import io
import math
import os
import random
import re
import zlib

from PIL import Image, ImageChops, ImageDraw, ImageFont

FONTS = "/usr/share/fonts/truetype/dejavu"
PAGE_W, PAGE_H = 595.0, 842.0  # A4, points

WORDS = (
    "Antrag Rechnung Betrag Datum Kunde Vertrag Zahlung Lieferung Anschrift Bestellung "
    "invoice amount customer contract payment delivery address order receipt account "
    "Monat Jahr Woche Seite Nummer Frist Steuer Gebühr Prüfung Übersicht Änderung "
    "schedule balance period number deadline tax charge review summary change the of and "
    "für mit und der die das von zu bei nach über unter zwischen während wegen").split()


def page_text(rng, lines, words_per_line):
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(words_per_line - 3,
                                                                   words_per_line)))
            for _ in range(lines)]


def draw_page(number, dpi, colour, grainy):
    """One page at dpi: RGB (colour) or L; grainy: with a scanner's grain."""
    width = round(PAGE_W / 72 * dpi)
    height = round(PAGE_H / 72 * dpi)
    rng = random.Random(1000 * number + dpi)
    paper = (250, 247, 238) if colour else (246, 246, 246)
    image = Image.new("RGB", (width, height), paper)
    draw = ImageDraw.Draw(image)
    pt = dpi / 72.0
    title = ImageFont.truetype(os.path.join(FONTS, "DejaVuSans-Bold.ttf"), round(18 * pt))
    body = ImageFont.truetype(os.path.join(FONTS, "DejaVuSerif.ttf"), round(11 * pt))
    margin = round(60 * pt)
    ink_title = (170, 30, 40) if colour else (40, 40, 40)
    draw.text((margin, margin), f"Seite {number} - Bericht und Übersicht", font=title,
              fill=ink_title)
    # A photo-like block: a soft gradient with a few shapes.
    top = margin + round(40 * pt)
    box = (width - margin - round(180 * pt), top, width - margin, top + round(130 * pt))
    for y in range(box[1], box[3]):
        t = (y - box[1]) / (box[3] - box[1])
        fill = (int(60 + 120 * t), int(110 + 60 * t), int(170 - 60 * t)) if colour else \
            (int(70 + 130 * t),) * 3
        draw.line([(box[0], y), (box[2], y)], fill=fill)
    draw.ellipse((box[0] + 20 * pt, box[1] + 20 * pt, box[0] + 90 * pt, box[1] + 90 * pt),
                 fill=(230, 200, 60) if colour else (210, 210, 210))
    y = top
    for line in page_text(rng, 42, 8):
        right = box[0] - 15 * pt if y < box[3] + 5 * pt else width - margin
        text = line
        while draw.textlength(text, font=body) > right - margin and " " in text:
            text = text.rsplit(" ", 1)[0]
        draw.text((margin, y), text, font=body, fill=(25, 25, 30))
        y += round(15.5 * pt)
        if y > height - margin - round(30 * pt):
            break
    if colour:
        draw.rectangle((margin, height - margin, margin + round(120 * pt),
                        height - margin + round(4 * pt)), fill=(30, 70, 160))
    # Scanner grain: about 4 levels either way.
    if grainy:
        grain = Image.effect_noise((width, height), 4)
        image = ImageChops.add(image, Image.merge("RGB", (grain, grain, grain)), 1.0, -128)
    return image if colour else image.convert("L")


def draw_scan(number, dpi, colour, grainy):
    """draw_page, or for a fax's two resolutions (dpi across, dpi down) the page drawn at the
    first and sampled down the page at the second, as a fax scans its lines."""
    if not isinstance(dpi, tuple):
        return draw_page(number, dpi, colour, grainy)
    across, down = dpi
    image = draw_page(number, across, colour, grainy)
    return image.resize((image.width, round(PAGE_H / 72 * down)), Image.Resampling.BOX)


def encode(image, fmt):
    """The image's PDF dictionary entries (without /Width /Height) and its stream data."""
    if fmt.startswith("jpeg-"):
        _, cs, quality = fmt.split("-")
        out = io.BytesIO()
        image.save(out, "JPEG", quality=int(quality))
        space = "/DeviceRGB" if cs == "colour" else "/DeviceGray"
        return f"/ColorSpace {space} /BitsPerComponent 8 /Filter /DCTDecode", out.getvalue()
    if fmt.startswith("jpx-"):
        out = io.BytesIO()
        image.save(out, "JPEG2000", quality_mode="rates", quality_layers=[20], irreversible=True)
        return "/Filter /JPXDecode", out.getvalue()
    if fmt == "indexed":
        indexed = image.convert("RGB").quantize(16, dither=Image.Dither.NONE)
        palette = indexed.getpalette()[:48]
        palette += [0] * (48 - len(palette))
        # Four bits a pixel, rows padded to whole bytes.
        w, h = indexed.size
        data = indexed.tobytes()
        packed = bytearray()
        for y in range(h):
            row = data[y * w:(y + 1) * w]
            for x in range(0, w, 2):
                packed.append((row[x] << 4) | (row[x + 1] if x + 1 < w else 0))
        table = bytes(palette).hex()
        return (f"/ColorSpace [/Indexed /DeviceRGB 15 <{table}>] /BitsPerComponent 4 "
                "/Filter /FlateDecode", zlib.compress(bytes(packed), 9))
    if fmt == "g4":
        bilevel = image.convert("L").point(lambda v: 255 if v >= 150 else 0).convert("1")
        out = io.BytesIO()
        bilevel.save(out, "TIFF", compression="group4", strip_size=1 << 30)
        out.seek(0)
        tiff = Image.open(out)
        offsets = tiff.tag_v2[273]
        counts = tiff.tag_v2[279]
        if len(offsets) != 1:
            raise SystemExit("the G4 TIFF has more than one strip")
        black_is_1 = "true" if tiff.tag_v2.get(262, 0) == 1 else "false"
        data = out.getvalue()[offsets[0]:offsets[0] + counts[0]]
        w, h = bilevel.size
        return (f"/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                f"/DecodeParms << /K -1 /Columns {w} /Rows {h} /BlackIs1 {black_is_1} >>",
                data)
    if fmt in ("flate-gray", "flate-colour"):
        space = "/DeviceRGB" if image.mode == "RGB" else "/DeviceGray"
        return (f"/ColorSpace {space} /BitsPerComponent 8 /Filter /FlateDecode",
                zlib.compress(image.tobytes(), 6))
    raise SystemExit(f"unknown format {fmt}")


def placement(kind_placement, w, h):
    """The cm operator's six numbers that draw the image (w x h points) on its page, of the
    image's own size."""
    if kind_placement == "upright":
        return (w, 0, 0, h, 0, 0)
    if kind_placement.startswith("offset"):
        return (w, 0, 0, h, 10, -7)
    degrees = float(kind_placement[len("turned"):])
    r = math.radians(degrees)
    a, b, c, d = w * math.cos(r), w * math.sin(r), -h * math.sin(r), h * math.cos(r)
    # The image's centre on the page's centre.
    e = w / 2 - (a + c) / 2
    f = h / 2 - (b + d) / 2
    return (a, b, c, d, e, f)


def write_pdf(path, pages):
    """pages: (image entries, data, width px, height px, cm numbers, page size) each."""
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    page_refs = []
    pages_id = 1 + 0  # reserved below
    objects.append(None)  # 1: the page tree
    objects.append(None)  # 2: the catalog
    for entries, data, w, h, cm, (page_w, page_h) in pages:
        image = add(f"<< /Type /XObject /Subtype /Image /Width {w} /Height {h} {entries} "
                    f"/Length {len(data)} >>".encode() + b"\nstream\n" + data +
                    b"\nendstream")
        numbers = " ".join(f"{v:.4f}" for v in cm)
        content = f"q {numbers} cm /Im0 Do Q".encode()
        contents = add(f"<< /Length {len(content)} >>".encode() + b"\nstream\n" + content +
                       b"\nendstream")
        page_refs.append(add(
            f"<< /Type /Page /Parent {pages_id} 0 R /MediaBox [0 0 {page_w:.2f} {page_h:.2f}] "
            f"/Resources << /XObject << /Im0 {image} 0 R >> >> /Contents {contents} 0 R >>"
            .encode()))
    kids = " ".join(f"{r} 0 R" for r in page_refs)
    objects[0] = f"<< /Type /Pages /Kids [{kids}] /Count {len(page_refs)} >>".encode()
    objects[1] = b"<< /Type /Catalog /Pages 1 0 R >>"
    out = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    for offset in offsets:
        out += f"{offset:010d} 00000 n \n".encode()
    out += (f"trailer\n<< /Size {len(objects) + 1} /Root 2 0 R >>\nstartxref\n{xref}\n%%EOF\n"
            .encode())
    with open(path, "wb") as file:
        file.write(out)


KINDS = [
    # name, dpi, format, placement
    ("jpeg-colour-75-72", 72, "jpeg-colour-75", "upright"),
    ("jpeg-colour-75-150", 150, "jpeg-colour-75", "upright"),
    ("jpeg-colour-75-200", 200, "jpeg-colour-75", "upright"),
    ("jpeg-colour-75-300", 300, "jpeg-colour-75", "upright"),
    ("jpeg-colour-90-200", 200, "jpeg-colour-90", "upright"),
    ("jpeg-gray-75-200", 200, "jpeg-gray-75", "upright"),
    ("jpeg-gray-90-150", 150, "jpeg-gray-90", "upright"),
    ("jpeg-gray-90-300", 300, "jpeg-gray-90", "upright"),
    ("jpx-colour-200", 200, "jpx-colour", "upright"),
    ("jpx-gray-150", 150, "jpx-gray", "upright"),
    ("indexed-150", 150, "indexed", "upright"),
    ("indexed-200", 200, "indexed", "upright"),
    ("g4-200", 200, "g4", "upright"),
    ("g4-300", 300, "g4", "upright"),
    ("g4-fax-204x196", (204, 196), "g4", "upright"),
    ("g4-fax-204x98", (204, 98), "g4", "upright"),
    ("flate-gray-150", 150, "flate-gray", "upright"),
    ("flate-colour-200", 200, "flate-colour", "upright"),
    ("jpeg-colour-75-200-turned1.9", 200, "jpeg-colour-75", "turned1.9"),
    ("jpeg-colour-75-200-turned-2.5", 200, "jpeg-colour-75", "turned-2.5"),
    ("jpeg-colour-75-200-offset", 200, "jpeg-colour-75", "offset"),
    ("jpeg-gray-90-300-turned1.9", 300, "jpeg-gray-90", "turned1.9"),
    ("flate-gray-150-turned-2.5", 150, "flate-gray", "turned-2.5"),
    ("indexed-150-offset", 150, "indexed", "offset"),
    ("g4-300-turned1.9", 300, "g4", "turned1.9"),
    ("jpx-colour-200-offset", 200, "jpx-colour", "offset"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--pages", type=int, default=2)
    parser.add_argument("--kinds", default="")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    drawn = {}
    with open(os.path.join(args.out, "kinds.tsv"), "w") as listing:
        for name, dpi, fmt, place in KINDS:
            if args.kinds and not re.search(args.kinds, name):
                continue
            colour = "colour" in fmt or fmt == "indexed"
            pages = []
            for number in range(1, args.pages + 1):
                # A palette image is made from clean pages, as a program draws it.
                key = (number, dpi, colour, fmt != "indexed")
                if key not in drawn:
                    drawn[key] = draw_scan(*key)
                image = drawn[key]
                entries, data = encode(image, fmt)
                across, down = dpi if isinstance(dpi, tuple) else (dpi, dpi)
                w_pt, h_pt = image.width * 72 / across, image.height * 72 / down
                pages.append((entries, data, image.width, image.height,
                              placement(place, w_pt, h_pt), (w_pt, h_pt)))
            write_pdf(os.path.join(args.out, name + ".pdf"), pages)
            shown = "%dx%d" % dpi if isinstance(dpi, tuple) else dpi
            listing.write(f"{name}\t{shown}\t{fmt}\t{place}\t{args.pages}\n")


if __name__ == "__main__":
    main()
