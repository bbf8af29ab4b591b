#!/usr/bin/env python3
"""Writes a "scanned" PDF of dense text pages and its known text.

    make_dense_scan.py PAGES OUT.pdf OUT.txt

Each page: about 45 lines of English and German words at 11 pt (Helvetica or Times), set
by mutool create, rendered at 300 dpi to 1 bit by pdftoppm, and put back into a PDF as
one image per A4 page, nothing else on it. OUT.txt is the text of the typeset pages as
pdftotext reads it, the reference for the character error rate.
"""
import glob
import os
import random
import subprocess
import sys
import tempfile
import zlib

WORDS = ("the of and to in is that for it as was with be by on not this are or from at "
         "which but have an they you were her she there been one all we their has would "
         "der die und den von zu das mit sich des auf für ist im dem nicht ein eine als auch "
         "es an werden aus er hat dass sie nach wird bei einer um am sind noch wie einem über "
         "Rechnung Lieferung Prüfung Größe Straße Bericht invoice delivery report quarter "
         "warehouse customer account payment 2024 1.250,00 EUR 17% page section").split()


def typeset(pages, folder):
    rnd = random.Random(11)
    names = []
    for p in range(pages):
        lines = ["%%MediaBox 0 0 595 842", "%%Font F1 Helvetica Latin",
                 "%%Font F2 Times-Roman Latin", "BT /F%d 11 Tf 60 780 Td 16 TL" % (1 + p % 2)]
        for _ in range(45):
            text, n = [], 0
            while n < 78:
                word = rnd.choice(WORDS)
                text.append(word)
                n += len(word) + 1
            data = " ".join(text).encode("latin-1")
            escaped = "".join("\\%03o" % b if b > 127 or b in b"()\\" else chr(b) for b in data)
            lines.append("(%s) Tj T*" % escaped)
        lines.append("ET")
        name = os.path.join(folder, "content%03d.txt" % p)
        with open(name, "w") as out:
            out.write("\n".join(lines) + "\n")
        names.append(name)
    text_pdf = os.path.join(folder, "typeset.pdf")
    subprocess.run(["mutool", "create", "-o", text_pdf] + names, check=True)
    return text_pdf


def read_pbm(name):
    with open(name, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    while len(fields) < 3:  # magic, width, height; comments are not written by pdftoppm
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    assert fields[0] == b"P4", name
    return int(fields[1]), int(fields[2]), data[pos + 1:]


def write_image_pdf(pbms, out_pdf):
    objects = []  # bodies, object n at index n-1

    def add(body):
        objects.append(body)
        return len(objects)

    pages_id = add(None)  # filled in below
    kids = []
    for name in pbms:
        width, height, bits = read_pbm(name)
        # PBM: 1 is black; DeviceGray 1-bit: 0 is black, so the image says to decode inverted.
        stream = zlib.compress(bits, 6)
        image = add(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray"
                    b" /BitsPerComponent 1 /Decode [1 0] /Filter /FlateDecode /Length %d >>\nstream\n"
                    % (width, height, len(stream)) + stream + b"\nendstream")
        content = b"q 595 0 0 842 0 0 cm /Im0 Do Q"
        content_id = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 595 842] /Resources"
                        b" << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>"
                        % (pages_id, image, content_id)))
    objects[pages_id - 1] = (b"<< /Type /Pages /Count %d /Kids [%s] >>"
                             % (len(kids), b" ".join(b"%d 0 R" % k for k in kids)))
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)

    out = bytearray(b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += (b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n"
            % (len(objects) + 1, catalog, xref))
    with open(out_pdf, "wb") as f:
        f.write(out)


def main():
    pages, out_pdf, out_txt = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory() as folder:
        typeset_pdf = typeset(pages, folder)
        subprocess.run(["pdftotext", typeset_pdf, out_txt], check=True)
        subprocess.run(["pdftoppm", "-r", "300", "-mono", typeset_pdf,
                        os.path.join(folder, "scan")], check=True)
        write_image_pdf(sorted(glob.glob(os.path.join(folder, "scan*.pbm"))), out_pdf)


if __name__ == "__main__":
    main()
