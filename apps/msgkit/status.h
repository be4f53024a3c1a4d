// `msgkit status` and `msgkit wait`, and the process columns of `list`:
// what servers publish beside their names and what /proc tells of them.
#pragma once

#include <vector>

#include "cli.h"

namespace msgkit::tool {

int Status(const cli::Command& c);
int Wait(const cli::Command& c);
// Fills in the user and the unit (or executable) of each row's server.
void AddServerColumns(std::vector<cli::NameRow>* rows);

}  // namespace msgkit::tool
