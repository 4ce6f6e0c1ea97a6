// Runs a helper program of the tests (the demo-database script) and collects what it
// prints.
#pragma once

#include <string>
#include <vector>

namespace dbtest {

// Runs argv[0] (an absolute path) with the arguments that follow, in this process's
// environment less every variable named in `remove`, plus `set` ("NAME=value"
// lines). Standard output and error go to `output` (when given). True when the
// program ran and exited with status 0. Where programs cannot be run so (Windows),
// false with the reason in `output`.
bool RunScript(const std::vector<std::string>& argv, const std::vector<std::string>& set,
               const std::vector<std::string>& remove, std::string* output);

}  // namespace dbtest
