// How often MuPDF's page search (what its viewers' find calls) finds each query on each page.
//
//   mutool run mupdf-find.js FILE.pdf QUERIES.json
//
// QUERIES.json: {"<page number>": ["query", ...], ...}. Prints the same shape with a count
// of hits in place of each query.
var doc = new Document(scriptArgs[0]);
var queries = JSON.parse(read(scriptArgs[1]));
var counts = {};
for (var page in queries) {
  var text = doc.loadPage(Number(page) - 1).toStructuredText();
  counts[page] = queries[page].map(function (query) {
    return text.search(query, 1000).length;
  });
}
print(JSON.stringify(counts));
