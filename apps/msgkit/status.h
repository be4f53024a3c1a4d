// `msgkit status` and `msgkit wait`, and the process columns of `list`:
// what servers publish beside their names and what /proc tells of them.
#pragma once

#include <vector>

#include "cli.h"

namespace msgkit::tool {

int Status(const cli::Command& c);
int Wait(const cli::Command& c);
// A name whose socket a service manager holds (socket activation) is
// started: one connection, which the manager answers by starting the
// server, then a wait until the server holds the name, both within the
// command's timeout.  Nothing for any other name; a start that fails is
// told by the command that follows.
void StartIfActivatable(const cli::Command& c);
// The socket unit that listens at `socket_path` (a unit file's
// ListenSequentialPacket=), "" when none is found: the system's unit
// directories, or the user's for a name of the user's scope;
// $SYSTEMD_UNIT_PATH where it is set.
std::string SocketUnit(const std::string& socket_path, bool system);
// Fills in the user and the unit (or executable) of each row's server.
void AddServerColumns(std::vector<cli::NameRow>* rows);

}  // namespace msgkit::tool
