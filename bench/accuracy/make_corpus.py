#!/usr/bin/python3
"""Writes a corpus of synthetic scans whose text and word positions are known.

    make_corpus.py OUTDIR [--pages N] [--kinds REGEX] [--text deu+eng|fra|spa]
        [--tilts A,B,...]

The text (German and English sentences with umlauts, digits and punctuation; with --text fra or
spa French or Spanish sentences with their accents, ç, ñ, ¿ and ¡ instead; in Helvetica,
Times and Courier, some bold, 7 to 16 pt, a few lines dark blue or dark red) is set once on
A4 by mutool create; every kind is the same pages "scanned" another way: rendered by
pdftoppm at the kind's resolution, degraded with PIL as a scanner and its compression would
(tinted paper, specks, grain, slight blur; then JPEG for gray and colour, a threshold to one
bit for bilevel), perhaps skewed or turned, and written as a scanner writes a PDF: one
full-page image a page, page size = pixels / dpi, JPEG as DCT, bilevel as CCITT G4 (img2pdf).

Kinds:
  upright  {bilevel,gray,colour}-{150,200,300,400}
  turned   bilevel-300-turnR, colour-200-turnR (R = 90, 180, 270: the page content turned
           clockwise by R; 90 and 270 give A4 landscape pages). The pixels are exactly those
           of the upright kind turned (the JPEG is encoded after turning).
  skewed   bilevel-300-skew, gray-200-skew (the pages turned by +3, -2, +1, -5 degrees in
           turn, counter-clockwise positive, about the page centre, paper-coloured corners),
           bilevel-300-skew5 (+5 and -5). Same noise as the upright kind.
  fax      bilevel-204x196, bilevel-204x98: a fax's fine and normal resolutions (dpi across x
           down), upright.
  tilted   only with --tilts A,B,...: bilevel-300-tiltA, gray-200-tiltA and bilevel-150-tiltA
           for each angle A (the pages turned by +A and -A degrees in turn, as the skewed
           kinds), for measuring a layout across angles against the level kinds.

For each kind: KIND.pdf, KIND.txt (the known text as pdftotext reads the typeset pages,
pages separated by form feeds) and KIND.words.tsv (a header line, then page, text, xmin,
ymin, xmax, ymax: each typeset word's box in PDF points of the scan page as written, origin
top left, y down, as pdftotext -bbox reports; for skewed and turned pages the axis-aligned
hull of the box carried through the same transform). Every kind begins with a cover page of
paper only (an empty page in KIND.txt), where the converter's stamp is read alike on every
kind. OUTDIR/kinds.tsv lists kind, group (upright, turned, skewed) and pages, cover included.
Everything is seeded: the same call writes the same files.
"""
import argparse
import glob
import html
import io
import math
import os
import random
import re
import subprocess
import tempfile
import zlib

import img2pdf
from PIL import Image, ImageChops, ImageDraw, ImageFilter

A4 = (595, 842)
MARGIN = 60

SENTENCES = [
    "Die Rechnung Nr. 2024-0417 vom 12. März über 1.250,00 EUR ist bis zum 30. April fällig.",
    "Bitte überweisen Sie den Betrag auf das angegebene Konto; Skonto 2 % bei Zahlung in 10 Tagen.",
    "Größere Lieferungen werden nach Prüfung durch das Lager in der Hauptstraße 7 freigegeben.",
    "Für Rückfragen erreichen Sie uns montags bis freitags von 8:00 bis 16:30 Uhr.",
    "Der Bericht über das dritte Quartal zeigt ein Wachstum von 4,7 % gegenüber dem Vorjahr.",
    "Schäden an der Verpackung müssen innerhalb von 48 Stunden schriftlich gemeldet werden.",
    "Unser Außendienst besucht Sie gern: Termine nach Vereinbarung, auch am Wochenende.",
    "Die Maße des Gehäuses betragen 120 x 85 x 40 mm, das Gewicht etwa 0,35 kg.",
    "Änderungen vorbehalten. Es gelten unsere Allgemeinen Geschäftsbedingungen (Stand 01/2024).",
    "Öffnungszeiten: Mo.-Fr. 9-18 Uhr, Sa. 10-14 Uhr; an Feiertagen geschlossen.",
    "Wir danken für Ihr Vertrauen und freuen uns auf die weitere Zusammenarbeit.",
    "Süße Äpfel, große Füße und weiße Grüße: die Übung enthält viele Umlaute und ein ß.",
    "The invoice no. 58213 dated 3 June covers 14 items; the total is 2,904.75 USD.",
    "Please return the signed copy within 30 days, or call +49 30 1234567 for questions.",
    "Delivery was delayed because the warehouse in Hamburg was closed for inventory.",
    "Our quarterly report shows revenue of 12.6 million, up 8% from the previous year.",
    "The customer account (ID 7731-B) was credited with 150.00 on 21 September.",
    "All measurements are given in millimetres unless stated otherwise; tolerance 0.05 mm.",
    "Meeting notes: budget approved, hiring paused, next review on Friday at 10:30.",
    "Section 4.2 describes the payment terms; section 5 lists the warranty conditions.",
    "Is the shipment insured? Yes, up to a value of 25,000 per consignment.",
    "Keep this document for your records. It was printed on 2024-05-17 at 14:22.",
    "The quick brown fox jumps over the lazy dog, while 7 wizards box 12 jolly quails.",
    "Order 4471: 3 pallets, 96 cartons, 1,152 units; carrier \"Nordfracht\", tour 19.",
]
FRENCH = [
    "La facture n° 2024-0417 du 12 mars, d'un montant de 1 250,00 EUR, est payable avant le 30 avril.",
    "Veuillez régler la somme par virement ; un escompte de 2 % est accordé sous dix jours.",
    "Les livraisons importantes sont libérées après vérification par l'entrepôt, rue Hélène 7.",
    "Pour toute question, notre équipe est joignable du lundi au vendredi de 8 h à 16 h 30.",
    "Le rapport du troisième trimestre montre une croissance de 4,7 % par rapport à l'année dernière.",
    "Les dégâts constatés sur l'emballage doivent être signalés par écrit sous 48 heures.",
    "Notre représentant se déplace volontiers chez vous : rendez-vous à convenir, même le samedi.",
    "Les dimensions du boîtier sont de 120 x 85 x 40 mm, pour un poids d'environ 0,35 kg.",
    "Sous réserve de modifications. Nos conditions générales de vente s'appliquent (état 01/2024).",
    "Ça coûte cher, mais le garçon reçoit déjà sa leçon de français au lycée près de la gare.",
    "Où êtes-vous né ? À Besançon, près du château, où l'été est très chaud et l'hiver froid.",
    "Nous vous remercions de votre confiance et espérons poursuivre notre collaboration.",
    "Élève, maître, fenêtre, forêt, goût, naïf et Noël : les accents changent le sens des mots.",
    "Réunion : budget approuvé, recrutement suspendu, prochaine révision vendredi à 10 h 30.",
]
SPANISH = [
    "La factura n.º 2024-0417 del 12 de marzo, por 1.250,00 EUR, vence el 30 de abril.",
    "Le rogamos que abone el importe en la cuenta indicada; descuento del 2 % si paga en diez días.",
    "Los envíos grandes se liberan tras la revisión del almacén en la calle Peñalara 7.",
    "¿Tiene alguna pregunta? Llámenos de lunes a viernes, de 8:00 a 16:30 horas.",
    "El informe del tercer trimestre muestra un crecimiento del 4,7 % respecto al año anterior.",
    "Los daños en el embalaje deben comunicarse por escrito en un plazo de 48 horas.",
    "Nuestro técnico le visitará con mucho gusto: citas previo acuerdo, también el sábado.",
    "Las medidas de la carcasa son 120 x 85 x 40 mm y su peso es de unos 0,35 kg.",
    "El niño español comió piña y jamón en la montaña; mañana irá a la ciudad con su año nuevo.",
    "¡Atención! La reunión de pingüinos y cigüeñas será en el jardín, junto al árbol más alto.",
    "Según el acuerdo, la compañía aceptó la propuesta sin ningún cambio en la próxima sesión.",
    "Le agradecemos su confianza y esperamos seguir colaborando con usted en el futuro.",
    "Acta: presupuesto aprobado, contratación congelada, próxima revisión el viernes a las 10:30.",
    "Conserve este documento. Fue impreso el 17 de mayo de 2024 a las 14:22 en Logroño.",
]
TEXTS = {"deu+eng": SENTENCES, "fra": FRENCH, "spa": SPANISH}
FONTS = ["Helvetica", "Times-Roman", "Courier", "Helvetica-Bold", "Times-Bold"]
# A generous mean advance width per point of size, so that wrapped lines stay on the page.
MEAN_WIDTH = {"Helvetica": 0.55, "Times-Roman": 0.50, "Courier": 0.60,
              "Helvetica-Bold": 0.60, "Times-Bold": 0.54}
SIZES = [7, 8, 9, 10, 11, 12, 14, 16]
DARK_BLUE = (0.05, 0.1, 0.5)
DARK_RED = (0.55, 0.05, 0.05)

UPRIGHT_DPIS = (150, 200, 300, 400)
SKEW_ANGLES = (3, -2, 1, -5)
SKEW5_ANGLES = (5, -5)


def pdf_string(text):
    data = text.encode("latin-1")
    return "".join("\\%03o" % b if b > 126 or b in b"()\\" else chr(b) for b in data)


def typeset(pages, folder, sentences=SENTENCES):
    """The typeset A4 pages (one PDF), from a fixed seed."""
    rnd = random.Random(20240517)
    names = []
    for p in range(pages):
        lines = ["%%%%MediaBox 0 0 %d %d" % A4]
        lines += ["%%%%Font F%d %s Latin" % (i, font) for i, font in enumerate(FONTS)]
        y = A4[1] - MARGIN
        first = True
        while True:
            font = rnd.randrange(len(FONTS))
            size = SIZES[rnd.randrange(len(SIZES))] if not first else 16
            first = False
            leading = round(size * 1.35, 2)
            text = " ".join(rnd.choice(sentences) for _ in range(rnd.randint(1, 3)))
            limit = int((A4[0] - 2 * MARGIN) / (size * MEAN_WIDTH[FONTS[font]]))
            wrapped, line = [], ""
            for word in text.split():
                if line and len(line) + 1 + len(word) > limit:
                    wrapped.append(line)
                    line = word
                else:
                    line = word if not line else line + " " + word
            wrapped.append(line)
            if y - size - leading * (len(wrapped) - 1) < MARGIN:
                break
            y -= size
            colour = rnd.random()
            rgb = DARK_BLUE if colour < 0.12 else DARK_RED if colour < 0.2 else (0, 0, 0)
            lines.append("%.2f %.2f %.2f rg" % rgb)
            lines.append("BT /F%d %d Tf %d %.2f Td %.2f TL" % (font, size, MARGIN, y, leading))
            lines += ["(%s) Tj T*" % pdf_string(w) for w in wrapped]
            lines.append("ET")
            y -= leading * (len(wrapped) - 1) + size * 0.8
        name = os.path.join(folder, "content%03d.txt" % p)
        with open(name, "w") as out:
            out.write("\n".join(lines) + "\n")
        names.append(name)
    text_pdf = os.path.join(folder, "typeset.pdf")
    subprocess.run(["mutool", "create", "-o", text_pdf] + names, check=True)
    return text_pdf


WORD = re.compile(r'<page width="[\d.]+" height="[\d.]+">|<word xMin="([\d.]+)" yMin="([\d.]+)"'
                  r' xMax="([\d.]+)" yMax="([\d.]+)">(.*?)</word>')


def typeset_words(typeset_pdf):
    """[(page, text, xmin, ymin, xmax, ymax)] of the typeset PDF, in points, y down."""
    bbox = subprocess.run(["pdftotext", "-bbox", typeset_pdf, "-"], check=True,
                          capture_output=True, text=True).stdout
    words, page = [], 0
    for m in WORD.finditer(bbox):
        if m.group(1) is None:
            page += 1
        else:
            box = tuple(float(m.group(i)) for i in range(1, 5))
            words.append((page, html.unescape(m.group(5))) + box)
    return words


class Kind:
    def __init__(self, mode, dpi, group="upright", turn=0, skews=None, suffix="", down=None):
        self.mode, self.dpi, self.group, self.turn, self.skews = mode, dpi, group, turn, skews
        self.down = down or dpi  # the resolution down the page (a fax's differs)
        self.base = "%s-%d" % (mode, dpi) if down is None else "%s-%dx%d" % (mode, dpi, down)
        self.name = self.base + suffix


TILT_BASES = (("bilevel", 300), ("gray", 200), ("bilevel", 150))


def all_kinds(tilts=()):
    kinds = [Kind(mode, dpi) for dpi in UPRIGHT_DPIS for mode in ("bilevel", "gray", "colour")]
    for base in (("bilevel", 300), ("colour", 200)):
        kinds += [Kind(*base, "turned", turn=t, suffix="-turn%d" % t) for t in (90, 180, 270)]
    kinds.append(Kind("bilevel", 300, "skewed", skews=SKEW_ANGLES, suffix="-skew"))
    kinds.append(Kind("gray", 200, "skewed", skews=SKEW_ANGLES, suffix="-skew"))
    kinds.append(Kind("bilevel", 300, "skewed", skews=SKEW5_ANGLES, suffix="-skew5"))
    kinds += [Kind("bilevel", 204, "fax", down=down) for down in (196, 98)]
    for angle in tilts:
        kinds += [Kind(*base, "tilted", skews=(angle, -angle), suffix="-tilt%g" % angle)
                  for base in TILT_BASES]
    return kinds


def rendered(typeset_pdf, folder, dpi, down, colour, cache={}):
    """The typeset pages rendered at dpi across and down down, gray or colour: a list of file
    names."""
    key = (dpi, down, colour)
    if key not in cache:
        prefix = os.path.join(folder, "r%dx%d%s" % (dpi, down, "c" if colour else "g"))
        subprocess.run(["pdftoppm", "-rx", str(dpi), "-ry", str(down)]
                       + ([] if colour else ["-gray"])
                       + [typeset_pdf, prefix], check=True)
        cache[key] = sorted(glob.glob(prefix + "-*.p?m"))
    return cache[key]


def noise(rnd, size, amplitude):
    """A gray image of uniform noise 0..amplitude, from rnd (reproducible, unlike PIL's own)."""
    raw = Image.frombytes("L", size, rnd.randbytes(size[0] * size[1]))
    return raw.point(lambda v: v * amplitude // 255)


def scan(image, kind, page, angle):
    """The page image as the kind's scanner would deliver it, before its compression."""
    rnd = random.Random(zlib.crc32(("%s:%d" % (kind.base, page)).encode()))
    scale = kind.dpi / 300
    paper_rgb = rnd.choice([(255, 248, 226), (255, 244, 205), (236, 242, 255), (250, 250, 246)])
    paper_gray = rnd.randint(236, 250)
    if angle:
        image = image.rotate(angle, resample=Image.Resampling.BICUBIC, fillcolor="white")
    # Tinted paper: multiplying leaves the ink dark and turns white into the paper's colour.
    if kind.mode == "colour":
        image = ImageChops.multiply(image, Image.new("RGB", image.size, paper_rgb))
    elif kind.mode == "gray":
        image = ImageChops.multiply(image, Image.new("L", image.size, paper_gray))
    image = image.filter(ImageFilter.GaussianBlur(rnd.uniform(0.5, 0.8) * scale))
    # Specks of dust, dark and of a few pixels.
    draw = ImageDraw.Draw(image)
    for _ in range(rnd.randint(150, 400)):
        x, y = rnd.uniform(0, image.width), rnd.uniform(0, image.height)
        r = rnd.uniform(0.6, 2.0) * scale
        level = rnd.randint(20, 140)
        fill = level if image.mode == "L" else (level,) * 3
        draw.ellipse((x - r, y - r, x + r, y + r), fill=fill)
    # Grain: brighter and darker by up to 20 levels.
    up, down = noise(rnd, image.size, 20), noise(rnd, image.size, 20)
    if image.mode == "RGB":
        up, down = up.convert("RGB"), down.convert("RGB")
    image = ImageChops.subtract(ImageChops.add(image, up), down)
    if kind.mode == "bilevel":
        threshold = rnd.randint(125, 150)
        image = image.point(lambda v: 255 if v > threshold else 0)
        image = image.convert("1", dither=Image.Dither.NONE)
    return image, rnd.randint(70, 80)


TURNS = {0: None, 90: Image.Transpose.ROTATE_270, 180: Image.Transpose.ROTATE_180,
         270: Image.Transpose.ROTATE_90}  # PIL turns counter-clockwise


def carry(box, dpi, down, size, angle, turn):
    """A typeset word box (points) through the skew (about the centre of the image of size
    pixels, at dpi across and down down) and the clockwise turn: its hull in points of the scan
    page. Only a kind of one resolution is skewed or turned."""
    w, h = size
    k, kd = dpi / 72, down / 72
    corners = [(box[0] * k, box[1] * kd), (box[2] * k, box[1] * kd),
               (box[0] * k, box[3] * kd), (box[2] * k, box[3] * kd)]
    if angle:
        a = math.radians(angle)
        cx, cy = w / 2, h / 2
        corners = [(cx + (x - cx) * math.cos(a) + (y - cy) * math.sin(a),
                    cy - (x - cx) * math.sin(a) + (y - cy) * math.cos(a)) for x, y in corners]
    if turn == 90:
        corners = [(h - y, x) for x, y in corners]
    elif turn == 180:
        corners = [(w - x, h - y) for x, y in corners]
    elif turn == 270:
        corners = [(y, w - x) for x, y in corners]
    xs, ys = [x / k for x, _ in corners], [y / kd for _, y in corners]
    return min(xs), min(ys), max(xs), max(ys)


def encoded(image, kind, quality):
    """The image's data as the scan's PDF page holds it."""
    data = io.BytesIO()
    if kind.mode == "bilevel":
        # One strip, so that img2pdf embeds the G4 data as it is.
        image.save(data, "TIFF", compression="group4", dpi=(kind.dpi, kind.down),
                   strip_size=image.width * image.height)
    else:
        image.save(data, "JPEG", quality=quality, dpi=(kind.dpi, kind.down))
    return data.getvalue()


def write_kind(kind, typeset_pdf, folder, words, text, out):
    sources = rendered(typeset_pdf, folder, kind.dpi, kind.down, kind.mode == "colour")
    images, rows = [], []
    # A cover page of paper only: the converter stamps a line of its own onto page 1, upright
    # as the page is shown, so on a turned kind it would lie turned against the text and be
    # read as noise. On an empty cover it is read (and dropped by the scorer) alike everywhere.
    with Image.open(sources[0]) as first:
        blank = Image.new(first.mode, first.size, "white")
    cover, quality = scan(blank, kind, 0, 0)
    if TURNS[kind.turn] is not None:
        cover = cover.transpose(TURNS[kind.turn])
    images.append(encoded(cover, kind, quality))
    for page, source in enumerate(sources, start=2):
        angle = kind.skews[(page - 2) % len(kind.skews)] if kind.skews else 0
        with Image.open(source) as original:
            size = original.size
            image, quality = scan(original, kind, page, angle)
        if TURNS[kind.turn] is not None:
            image = image.transpose(TURNS[kind.turn])
        images.append(encoded(image, kind, quality))
        for word in words:
            if word[0] + 1 == page:
                rows.append((page, word[1]) + carry(word[2:], kind.dpi, kind.down, size, angle,
                                                    kind.turn))
    with open(os.path.join(out, kind.name + ".pdf"), "wb") as f:
        # No dates and no random file ID: the same call writes the same bytes.
        f.write(img2pdf.convert(images, nodate=True, engine=img2pdf.Engine.internal))
    with open(os.path.join(out, kind.name + ".txt"), "w", encoding="utf-8") as f:
        f.write("\f" + text)
    with open(os.path.join(out, kind.name + ".words.tsv"), "w", encoding="utf-8") as f:
        f.write("page\ttext\txmin\tymin\txmax\tymax\n")
        for row in rows:
            f.write("%d\t%s\t%.2f\t%.2f\t%.2f\t%.2f\n" % row)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("outdir")
    parser.add_argument("--pages", type=int, default=2)
    parser.add_argument("--kinds", default="", help="only the kinds whose name matches (re.search)")
    parser.add_argument("--text", default="deu+eng", choices=sorted(TEXTS),
                        help="the language of the sentences")
    parser.add_argument("--tilts", default="",
                        help="comma-separated angles in degrees: adds the tilted kinds")
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    tilts = [float(a) for a in args.tilts.split(",") if a.strip()]
    kinds = [k for k in all_kinds(tilts) if re.search(args.kinds, k.name)]
    with tempfile.TemporaryDirectory() as folder:
        typeset_pdf = typeset(args.pages, folder, TEXTS[args.text])
        text = subprocess.run(["pdftotext", "-enc", "UTF-8", typeset_pdf, "-"], check=True,
                              capture_output=True, text=True).stdout
        words = typeset_words(typeset_pdf)
        with open(os.path.join(args.outdir, "kinds.tsv"), "w") as index:
            for kind in kinds:
                write_kind(kind, typeset_pdf, folder, words, text, args.outdir)
                index.write("%s\t%s\t%d\n" % (kind.name, kind.group, args.pages + 1))


if __name__ == "__main__":
    main()
