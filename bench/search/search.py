#!/usr/bin/python3
"""What a reader's search finds in a recognised PDF: the words and one-line phrases of the
known text, looked for with the search that poppler (Evince, Okular), pdf.js (Firefox) and
MuPDF give their users.

    search.py TRUTH.txt OUTPUT.pdf
    search.py --table RAW.tsv

TRUTH.txt is make_corpus.py's known text (pages separated by form feeds, one printed line a
line). Per page, the queries are its distinct words (a printed word without the punctuation
around it, two signs or more) and its distinct phrases of three neighbouring words of one
printed line, as printed. A query counts as found when the reader finds it at least as often
as it occurs in the page's known text (case ignored, as the readers' searches do by default;
a short word counts inside longer ones on both sides), so a word cut in two or a line broken
apart is missed even where the same text occurs intact elsewhere on the page.

  poppler  poppler_page_find_text_with_options (poppler-glib through python3-gi) with the
           options Evince's find bar passes: matches may run on into the next line, accents
           are ignored in plain ASCII queries
  poppler-1line  poppler_page_find_text with default options: one line at a time
  pdf.js   pdf.js's own find controller over the page's text content (pdfjs-find.mjs)
  MuPDF    the structured text's search (mutool run mupdf-find.js)

Prints one line per reader: "<reader> <words found> <words> <phrases found> <phrases>".
With --table it prints search.sh's raw numbers as Markdown tables.
"""
import csv
import json
import os
import re
import subprocess
import sys
import tempfile

import gi

gi.require_version("Poppler", "0.18")
from gi.repository import GLib, Poppler  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PUNCTUATION = "\"'()[]{}.,;:!?%\u201e\u201c\u201d\u2019"
READERS = ("poppler", "poppler-1line", "pdf.js", "MuPDF")
# Evince's find: matches may run on into the next line; accents ignored in plain ASCII queries.
EVINCE_FLAGS = Poppler.FindFlags.MULTILINE | Poppler.FindFlags.IGNORE_DIACRITICS


def occurrences(text, query):
    """Non-overlapping occurrences of query in text, case ignored."""
    return len(re.findall(re.escape(query.casefold()), text.casefold()))


def queries(truth_file):
    """{page: [(kind, query, expected count)]} of the known text; pages count from 1."""
    with open(truth_file, encoding="utf-8") as f:
        pages = f.read().split("\f")
    result = {}
    for number, text in enumerate(pages, start=1):
        lines = [line.split() for line in text.splitlines() if line.strip()]
        words, phrases = {}, {}
        for tokens in lines:
            for token in tokens:
                word = token.strip(PUNCTUATION)
                if len(word) >= 2:
                    words.setdefault(word.casefold(), word)
            for i in range(len(tokens) - 2):
                phrase = " ".join(tokens[i:i + 3])
                phrases.setdefault(phrase.casefold(), phrase)
        entries = []
        for kind, chosen in (("word", words), ("phrase", phrases)):
            for query in chosen.values():
                expected = sum(occurrences(" ".join(tokens), query) for tokens in lines)
                entries.append((kind, query, expected))
        if entries:
            result[number] = entries
    return result


def poppler_counts(pdf, wanted):
    """({page: [count]} as Evince's find, {page: [count]} as find_text with default options)."""
    document = Poppler.Document.new_from_file(GLib.filename_to_uri(os.path.abspath(pdf)), None)
    evince, plain = {}, {}
    for page, entries in wanted.items():
        handle = document.get_page(page - 1)
        # A match across lines comes as one rectangle per line, all but its last "continued".
        evince[page] = [sum(not r.find_get_match_continued()
                            for r in handle.find_text_with_options(query, EVINCE_FLAGS))
                        for _, query, _ in entries]
        plain[page] = [len(handle.find_text(query)) for _, query, _ in entries]
    return evince, plain


def external_counts(command, wanted):
    """Counts from a helper that takes {page: [query]} as JSON and answers in the same shape."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as f:
        json.dump({str(p): [q for _, q, _ in e] for p, e in wanted.items()}, f)
        f.flush()
        out = subprocess.run(command + [f.name], check=True, capture_output=True,
                             text=True, cwd=HERE).stdout
    # pdf.js prints its warnings to standard output: the answer is the last line.
    answer = json.loads(out.strip().splitlines()[-1])
    return {int(p): c for p, c in answer.items()}


def score(truth_file, pdf):
    wanted = queries(truth_file)
    pdf = os.path.abspath(pdf)
    evince, plain = poppler_counts(pdf, wanted)
    results = {
        "poppler": evince,
        "poppler-1line": plain,
        "pdf.js": external_counts(["node", os.path.join(HERE, "pdfjs-find.mjs"), pdf], wanted),
        "MuPDF": external_counts(["mutool", "run", os.path.join(HERE, "mupdf-find.js"), pdf],
                                 wanted),
    }
    for reader in READERS:
        found = {"word": 0, "phrase": 0}
        total = {"word": 0, "phrase": 0}
        for page, entries in wanted.items():
            for (kind, _, expected), hits in zip(entries, results[reader][page]):
                total[kind] += 1
                found[kind] += hits >= expected
        print(reader, found["word"], total["word"], found["phrase"], total["phrase"])


def table(raw):
    rows = list(csv.DictReader(open(raw, encoding="utf-8"), delimiter="\t"))
    tools = list(dict.fromkeys(r["tool"] for r in rows))

    def pooled(records, reader, what):
        done = [r for r in records if r["reader"] == reader]
        found = sum(int(r[what + "_found"]) for r in done)
        total = sum(int(r[what]) for r in done)
        return found / total if total else None

    def fit(records):
        done = [r for r in records if r["reader"] == "poppler"]
        matched = sum(int(r["matched"]) for r in done)
        iou = sum(float(r["iou_sum"]) for r in done)
        good = sum(int(r["iou_ge_0.5"]) for r in done)
        words = sum(int(r["truth_words"]) for r in done)
        return (iou / matched if matched else 0, good / words if words else 0)

    def percent(value):
        return "-" if value is None else "%.1f" % (100 * value)

    header = ["kind", "tool"] + ["%s %s" % (reader, what) for reader in READERS
                                 for what in ("words", "phrases")] + ["fit"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    groups = list(dict.fromkeys(r["group"] for r in rows))
    for group in groups:
        members = [r for r in rows if r["group"] == group]
        kinds = list(dict.fromkeys(r["kind"] for r in members))
        for kind in kinds + (["**%s total**" % group] if len(kinds) > 1 else []):
            own = members if kind.startswith("**") else [r for r in members if r["kind"] == kind]
            for tool in tools:
                mine = [r for r in own if r["tool"] == tool]
                if not mine:
                    continue
                if any(r["reader"] == "failed" for r in mine):
                    print("| %s | %s |%s" % (kind, tool, " failed |" * (len(header) - 2)))
                    continue
                cells = [percent(pooled(mine, reader, what)) for reader in READERS
                         for what in ("words", "phrases")]
                cells.append("%.2f / %.0f %%" % tuple(v * f for v, f in zip(fit(mine), (1, 100))))
                print("| " + " | ".join([kind, tool] + cells) + " |")
    print()
    print("Words and phrases: the share (%) of the known text's distinct words and three-word "
          "phrases of one printed line that the reader's search finds as often as they occur. "
          "fit: mean IoU of the text layer's word boxes (pdftotext -bbox) with the known words' "
          "boxes / share of known words found with IoU >= 0.5 (bench/accuracy/score.py).")

    # Against the same pages printed level: the road's bars.
    level = {}
    for r in rows:
        if r["group"] == "upright":
            level.setdefault((r["kind"], r["tool"]), []).append(r)
    tilted = [r for r in rows if r["group"] in ("skewed", "tilted")]
    if not tilted or not level:
        return
    print()
    print("| kind | tool | " + " | ".join("%s words vs level" % reader for reader in READERS)
          + " | poppler phrases | poppler-1line phrases | fit vs level |")
    print("|" + "---|" * (len(READERS) + 5))
    for kind in dict.fromkeys(r["kind"] for r in tilted):
        base = re.match(r"(\w+-\d+)", kind).group(1)
        for tool in tools:
            mine = [r for r in tilted if r["kind"] == kind and r["tool"] == tool]
            reference = level.get((base, tool.replace("-deskew", "")))
            if not mine or not reference or any(r["reader"] == "failed" for r in mine):
                continue
            ratios = []
            for reader in READERS:
                own, ref = pooled(mine, reader, "words"), pooled(reference, reader, "words")
                ratios.append("%.1f %%" % (100 * own / ref) if own is not None and ref else "-")
            phrases = [percent(pooled(mine, reader, "phrases"))
                       for reader in ("poppler", "poppler-1line")]
            delta = fit(mine)[0] - fit(reference)[0]
            print("| %s | %s | %s | %s | %+.3f |" % (kind, tool, " | ".join(ratios),
                                                     " | ".join(phrases), delta))
    print()
    print("words vs level: the share of words the reader finds on the kind, as a share of what "
          "it finds on the same pages printed level (the upright kind of the same mode and "
          "resolution, same tool; OCRmyPDF --deskew against plain OCRmyPDF). fit vs level: "
          "the mean IoU against the level kind's.")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--table":
        table(sys.argv[2])
    elif len(sys.argv) == 3:
        score(sys.argv[1], sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
