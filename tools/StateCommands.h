// apb-admin's state file commands: print a state file as text and write one from text.
// Both use the server's own record layout and crash-safe writer (apb/StateFile.h).
#pragma once

#include <string>
#include <vector>

#include "tools/AdminIo.h"

namespace tools {

// state-dump [--state-only] FILE: prints "key,stamp,mark" per record of what a server
// would load: the state file with the journal beside it replayed (in register order),
// or with --state-only the state file alone (in file order). Thread rule: any.
int StateDump(const std::vector<std::string>& args, AdminIo& io);

// state-build FILE: reads "key,stamp,mark" lines from io.in, validates all of them and
// only then replaces FILE (temporary file, flush, rename). Blank lines are skipped; a
// key given twice is refused. Refused while a server holds the folder's lock; a
// journal beside FILE is set aside (renamed) so that it is not replayed over it. Thread rule: any (concurrent
// builders of one file are serialised by the writer's lock; the loser fails).
int StateBuild(const std::vector<std::string>& args, AdminIo& io);

}  // namespace tools
