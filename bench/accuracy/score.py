#!/usr/bin/python3
"""How well the words of a recognised PDF's text layer lie on the known words.

    score.py TRUTH.words.tsv SOURCE.pdf OUTPUT.pdf [--drop TEXT]... [--any-turn]
    score.py --table RAW.tsv TOOL...

TRUTH.words.tsv is make_corpus.py's list of word boxes (points of SOURCE.pdf's pages, origin
top left, y down). The output's words are read with pdftotext -bbox; a page that carries a
/Rotate has them in its displayed frame, so they are turned back into the page's own frame,
and scaled to the source page where the output page's size differs (with --any-turn: in
whichever of the four turns fits best, for a tool that redraws a turned page upright). The
words of TEXT (the line the product adds on page 1 on purpose) are taken out of page 1 first.

Each truth word is matched to an output word of the same text on the same page, each output
word used once, nearest centres first. Prints "<matched> <sum of IoU of the matched boxes>
<matched with IoU >= 0.5> <truth words>".

With --table it prints accuracy.sh's raw numbers as a Markdown table, one row per kind and a
total row per group, whose figures pool the counts of the group's kinds (the kinds a tool
failed on left out).
"""
import argparse
import csv
import html
import math
import re
import subprocess
import sys

WORD = re.compile(r'<page width="[\d.]+" height="[\d.]+">|<word xMin="([-\d.]+)" yMin="([-\d.]+)"'
                  r' xMax="([-\d.]+)" yMax="([-\d.]+)">(.*?)</word>')
PAGE_LINE = re.compile(r"^Page\s+(\d+) (size|rot):\s+([\d.]+)(?: x ([\d.]+))?", re.M)


def page_geometry(pdf):
    """{page: [width, height, rotation]} of the unrotated pages, in points."""
    count = int(re.search(r"^Pages:\s+(\d+)", run(["pdfinfo", pdf]), re.M).group(1))
    pages = {}
    for m in PAGE_LINE.finditer(run(["pdfinfo", "-f", "1", "-l", str(count), pdf])):
        entry = pages.setdefault(int(m.group(1)), [0.0, 0.0, 0])
        if m.group(2) == "size":
            entry[0], entry[1] = float(m.group(3)), float(m.group(4))
        else:
            entry[2] = int(m.group(3)) % 360
    return pages


def run(command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def unrotate(box, width, height, rotation):
    """A box of the displayed (turned clockwise by rotation) page back in the page's frame."""
    x0, y0, x1, y1 = box
    if rotation == 90:    # displayed (u, v) = (height - y, x)
        return y0, height - x1, y1, height - x0
    if rotation == 180:
        return width - x1, height - y1, width - x0, height - y0
    if rotation == 270:   # displayed (u, v) = (y, width - x)
        return width - y1, x0, width - y0, x1
    return box


def output_words(pdf):
    """[(page, text, box)] in the output pages' own (unrotated) frames, and their geometry."""
    geometry = page_geometry(pdf)
    words, page = [], 0
    for m in WORD.finditer(run(["pdftotext", "-bbox", pdf, "-"])):
        if m.group(1) is None:
            page += 1
            continue
        box = unrotate(tuple(float(m.group(i)) for i in range(1, 5)), *geometry[page])
        words.append((page, html.unescape(m.group(5)), box))
    return words, geometry


def to_source(box, size, source_size, turn):
    """A box of an output page of size, that holds the source page turned clockwise by turn,
    in the source page's frame (scaled where the sizes differ)."""
    width, height = source_size if turn in (0, 180) else source_size[::-1]
    sx, sy = width / size[0], height / size[1]
    return unrotate((box[0] * sx, box[1] * sy, box[2] * sx, box[3] * sy), *source_size, turn)


def match(truth, found):
    """(matched, IoU sum, matched with IoU >= 0.5) of {text: [box]} against {text: [box]}."""
    matched, iou_sum, good = 0, 0.0, 0
    for text, boxes in truth.items():
        others = found.get(text, [])
        pairs = sorted((math.dist(centre(a), centre(b)), i, j)
                       for i, a in enumerate(boxes) for j, b in enumerate(others))
        used_truth, used_output = set(), set()
        for _, i, j in pairs:
            if i in used_truth or j in used_output:
                continue
            used_truth.add(i)
            used_output.add(j)
            overlap = iou(boxes[i], others[j])
            matched += 1
            iou_sum += overlap
            good += overlap >= 0.5
    return matched, iou_sum, good


def drop_line(words, line):
    """words without the first run of page-1 words that spells line."""
    drop = line.split()
    texts = [w[1] for w in words]
    for start in range(len(words) - len(drop) + 1):
        if words[start][0] == 1 and texts[start:start + len(drop)] == drop:
            return words[:start] + words[start + len(drop):]
    return words


def iou(a, b):
    w = min(a[2], b[2]) - max(a[0], b[0])
    h = min(a[3], b[3]) - max(a[1], b[1])
    if w <= 0 or h <= 0:
        return 0.0
    inter = w * h
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def centre(b):
    return (b[0] + b[2]) / 2, (b[1] + b[3]) / 2


def table(raw, tools):
    rows = list(csv.DictReader(open(raw, encoding="utf-8"), delimiter="\t"))
    header = (["kind"] + ["CER " + t for t in tools] + ["s/page " + t for t in tools]
              + ["fit " + t for t in tools])
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))

    def cells(records):
        """The CER, s/page and fit cells of each tool over records (pooled)."""
        cer, speed, fit = [], [], []
        for tool in tools:
            done = [r for r in records if r["tool"] == tool and r["seconds"] != "failed"]
            failed = sum(r["tool"] == tool and r["seconds"] == "failed" for r in records)
            if not done:
                cer.append("failed" if failed else "-")
                speed.append(cer[-1])
                fit.append(cer[-1])
                continue
            total = lambda key, kind=float: sum(kind(r[key]) for r in done)
            mark = " (%d failed)" % failed if failed else ""
            cer.append("%.2f %%%s" % (100 * total("edits") / max(total("reference"), 1), mark))
            speed.append("%.2f" % (total("seconds") / total("pages")))
            matched = total("matched", int)
            mean = total("iou_sum") / matched if matched else 0
            share = total("iou_ge_0.5") / max(total("truth_words"), 1)
            fit.append("%.2f / %.0f %%" % (mean, 100 * share))
        return cer + speed + fit

    groups = []
    for r in rows:
        if r["group"] not in groups:
            groups.append(r["group"])
    for group in groups:
        members = [r for r in rows if r["group"] == group]
        kinds = list(dict.fromkeys(r["kind"] for r in members))
        for kind in kinds:
            own = [r for r in members if r["kind"] == kind]
            print("| " + " | ".join([kind] + cells(own)) + " |")
        if len(kinds) > 1:
            print("| " + " | ".join(["**%s total**" % group] + cells(members)) + " |")
    print()
    print("CER: edits / characters of the known text (pdftotext -raw; words joined by single "
          "blanks). s/page: wall seconds per page. fit: mean IoU of the matched word boxes / "
          "share of known words found with IoU >= 0.5. ocrmypdf redraws turned and skewed pages "
          "(--rotate-pages --deskew): on turned kinds its words are scored in the turn that fits "
          "best, on skewed kinds against the skewed words.")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--table":
        table(sys.argv[2], sys.argv[3:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("truth")
    parser.add_argument("source")
    parser.add_argument("output")
    parser.add_argument("--drop", action="append", default=[])
    parser.add_argument("--any-turn", action="store_true",
                        help="the output pages may hold the source pages turned (a tool that "
                             "redraws the page upright): each page is scored in the turn that "
                             "fits it best")
    args = parser.parse_args()

    truth = {}  # page: {text: [box]}
    with open(args.truth, encoding="utf-8") as f:
        next(f)
        for line in f:
            page, text, *box = line.rstrip("\n").split("\t")
            truth.setdefault(int(page), {}).setdefault(text, []).append(tuple(map(float, box)))
    found, geometry = output_words(args.output)
    for line in args.drop:
        found = drop_line(found, line)
    source = page_geometry(args.source)

    matched, iou_sum, good = 0, 0.0, 0
    for page, words in truth.items():
        best = (0, 0.0, 0)
        for turn in (0, 90, 180, 270) if args.any_turn else (0,):
            candidates = {}
            for _, text, box in (w for w in found if w[0] == page):
                candidates.setdefault(text, []).append(
                    to_source(box, geometry[page][:2], source[page][:2], turn))
            best = max(best, match(words, candidates), key=lambda m: (m[2], m[1]))
        matched, iou_sum, good = matched + best[0], iou_sum + best[1], good + best[2]
    print(matched, "%.4f" % iou_sum, good, sum(len(b) for w in truth.values() for b in w.values()))

if __name__ == "__main__":
    main()
