#!/usr/bin/python3
"""Writes the documents of the memory bench.

    make_big_image_doc.py big-page OUT.pdf SIDE   one page: a SIDE x SIDE colour photo-like
                                                  JPEG at 300 dpi (SIDE/300 inches square)
    make_big_image_doc.py png OUT.png W H         a colour PNG of W x H pixels without a
                                                  stated resolution, like a screenshot

The images are smooth gradients with printed words, so that JPEG and PNG stay small on disk
while every pixel must still be decoded. Needs python3-pil and python3-img2pdf.
"""
import io
import sys

import img2pdf
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # fonts-dejavu-core


def picture(width, height):
    # A gradient drawn at a small size and enlarged: fast to make, nothing compresses it away.
    small = Image.new("RGB", (256, 256))
    small.putdata([(x, y, (x + y) // 2) for y in range(256) for x in range(256)])
    image = small.resize((width, height), Image.BILINEAR)
    draw = ImageDraw.Draw(image)
    # Print of 10 points at 300 dpi, in lines 2.5 times as far apart.
    font = ImageFont.truetype(FONT, 42)
    step = 105
    for row, y in enumerate(range(step, height - step, step)):
        draw.text((step, y), "Zeile %d: Rechnung Lieferung invoice delivery report" % row,
                  fill=(0, 0, 0), font=font)
    return image


def main():
    kind = sys.argv[1]
    if kind == "big-page":
        side = int(sys.argv[3])
        data = io.BytesIO()
        picture(side, side).save(data, "JPEG", quality=85, dpi=(300, 300))
        with open(sys.argv[2], "wb") as out:
            out.write(img2pdf.convert(data.getvalue()))
    elif kind == "png":
        picture(int(sys.argv[3]), int(sys.argv[4])).save(sys.argv[2], "PNG")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
