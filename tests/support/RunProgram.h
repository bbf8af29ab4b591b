// Runs a helper program of the tests (pdftotext, qpdf, mutool, ...) to its end.
#pragma once

#include <string>
#include <vector>

namespace zelvan::test {

// Runs args[0] (searched in PATH) with the rest as its arguments, as bytes, and waits for its
// end. Returns its exit status, or -1 when it could not be started or ended by a signal; its
// standard output goes to *out when given, its standard error to this process's.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr);

}  // namespace zelvan::test
