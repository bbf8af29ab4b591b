// How often a browser's find bar finds each query on each page: pdf.js's own find controller
// (the one Firefox's PDF viewer uses, default options: not case-sensitive, diacritics ignored,
// not whole words) over the document's text content.
//
//   node pdfjs-find.mjs FILE.pdf QUERIES.json
//
// QUERIES.json: {"<page number>": ["query", ...], ...}. Prints the same shape with a count
// of matches in place of each query.
import { readFileSync } from "node:fs";

// The viewer module reads a few browser globals when it loads; the find controller itself
// needs none of them.
globalThis.window = { requestAnimationFrame() {}, cancelAnimationFrame() {} };
globalThis.document = { documentElement: { style: {} }, createElement: () => ({ style: {} }) };
if (typeof navigator === "undefined") globalThis.navigator = { userAgent: "", platform: "" };
globalThis.pdfjsLib = await import("pdfjs-dist/legacy/build/pdf.mjs");
const { EventBus, PDFFindController } = await import("pdfjs-dist/web/pdf_viewer.mjs");

const [file, queriesFile] = process.argv.slice(2);
const queries = JSON.parse(readFileSync(queriesFile, "utf8"));
const data = new Uint8Array(readFileSync(file));
const pdf = await globalThis.pdfjsLib.getDocument({ data, verbosity: 0, isEvalSupported: false })
  .promise;

const eventBus = new EventBus();
const linkService = { pagesCount: pdf.numPages, page: 1 };
const finder = new PDFFindController({ linkService, eventBus });
finder.setDocument(pdf);

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// One search per distinct query over the whole document, as the find bar does.
const wanted = new Map();
for (const [page, list] of Object.entries(queries)) {
  for (const query of list) {
    if (!wanted.has(query)) wanted.set(query, []);
    wanted.get(query).push(Number(page));
  }
}
const counts = {};
for (const page of Object.keys(queries)) counts[page] = [];
const found = new Map();
for (const query of wanted.keys()) {
  eventBus.dispatch("find", {
    source: null,
    type: "find",
    query,
    caseSensitive: false,
    entireWord: false,
    highlightAll: true,
    findPrevious: false,
    matchDiacritics: false,
  });
  await settle();
  await Promise.all(finder._extractTextPromises);
  await settle();
  const perPage = {};
  for (const page of wanted.get(query)) {
    perPage[page] = (finder.pageMatches[page - 1] || []).length;
  }
  found.set(query, perPage);
}
for (const [page, list] of Object.entries(queries)) {
  counts[page] = list.map((query) => found.get(query)[page]);
}
process.stdout.write(JSON.stringify(counts) + "\n");
await pdf.destroy();
