// Tables of a C interface's exports, for libraries loaded at run time.
//
// An interface lists its exports once, as an X-macro of names:
//   #define ZELVAN_DYNAPDF_EXPORTS(X) X(pdfNewPDF) X(pdfDeletePDF) ...
// and ZELVAN_EXPORT_TABLE(TDynaPdfExports, ZELVAN_DYNAPDF_EXPORTS) generates from it
//   struct TDynaPdfExports { decltype(&::pdfNewPDF) pdfNewPDF = nullptr; ... };
//   ForEachExport(table, visit)   // visit("pdfNewPDF", table.pdfNewPDF), ... in list order
// Each pointer's type is the declaration's in the interface header, so a table and its header
// cannot disagree. A table holds plain addresses and owns nothing: they stay valid only while
// the TSharedLibrary they were resolved in keeps the library loaded.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "SharedLibrary.h"

#define ZELVAN_EXPORT_POINTER(name) decltype(&::name) name = nullptr;
#define ZELVAN_EXPORT_VISIT(name) visit(#name, table.name);

#define ZELVAN_EXPORT_TABLE(TTable, EXPORTS)                \
  struct TTable {                                           \
    EXPORTS(ZELVAN_EXPORT_POINTER)                          \
  };                                                        \
  template <class TVisit>                                   \
  void ForEachExport(TTable& table, TVisit&& visit) {       \
    EXPORTS(ZELVAN_EXPORT_VISIT)                            \
  }                                                         \
  template <class TVisit>                                   \
  void ForEachExport(const TTable& table, TVisit&& visit) { \
    EXPORTS(ZELVAN_EXPORT_VISIT)                            \
  }

// Resolves every export of `table` in `library`; one the library lacks is left nullptr.
// Answers the names of those it lacks, in the table's order (empty: all were found).
template <class TTable>
std::vector<std::string> ResolveExports(const TSharedLibrary& library, TTable& table) {
  std::vector<std::string> missing;
  ForEachExport(table, [&](const char* name, auto& function) {
    function = library.Function<std::remove_reference_t<decltype(function)>>(name);
    if (function == nullptr) missing.emplace_back(name);
  });
  return missing;
}

// Resolves the one export that `slot`, a member of `table`, holds, and answers its name;
// `slot` stays nullptr when the library lacks it. For bindings that resolve each export at
// its first call.
template <class TTable, class TFunction>
const char* ResolveExport(const TSharedLibrary& library, TTable& table, TFunction& slot) {
  const char* found = nullptr;
  ForEachExport(table, [&](const char* name, auto& function) {
    if constexpr (std::is_same_v<std::remove_reference_t<decltype(function)>, TFunction>) {
      if (&function == &slot) {
        found = name;
        slot = library.Function<TFunction>(name);
      }
    }
  });
  return found;
}
