// apb-admin's commands for a running server, over its local control socket: the status
// report and a save of the state file now.
#pragma once

#include <string>
#include <vector>

#include "tools/AdminIo.h"

namespace tools {

// The control socket of the server apb-admin talks to: `--socket PATH` when given;
// else APB_CONTROL_SOCKET or $RUNTIME_DIRECTORY/apb-server.sock as the server finds
// it; else /run/apb-server/apb-server.sock when that exists (the installed unit's
// runtime folder); else apb-server.sock in the state folder (APB_STATE_DIR, or the
// folder of this program). False, with the reason, when the path is unusable.
bool FindControlSocket(const std::string& given, std::string& path, std::string& error);

// status [--json] [--socket PATH]: prints the server's status report. Exit 1 when no
// server answers or it replies with an error (printed on standard error, like every
// other failure of these commands). Thread rule: any.
int Status(const std::vector<std::string>& args, AdminIo& io);

// save [--socket PATH]: has the server save its state file now; prints its reply.
// Exit 0 only when the save is on the disk. Thread rule: any.
int Save(const std::vector<std::string>& args, AdminIo& io);

}  // namespace tools
