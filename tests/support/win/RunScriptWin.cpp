// RunScript on Windows: the demo-database script is a bash script for a machine with
// the Firebird tools, so it is not run here (the database tests skip before they
// need it).
#include "RunScript.h"

namespace dbtest {

bool RunScript(const std::vector<std::string>& argv, const std::vector<std::string>& /*set*/,
               const std::vector<std::string>& /*remove*/, std::string* output) {
  if (output != nullptr)
    *output = "cannot run " + (argv.empty() ? std::string("a script") : argv.back()) + " on Windows";
  return false;
}

}  // namespace dbtest
