// `msgkit monitor` and `msgkit capture`: the commands that read a server's
// traffic through a platform monitor (msgkit/monitor.h).
#pragma once

#include "cli.h"

namespace msgkit::cli {

int RunMonitor(const Command& c);
int RunCapture(const Command& c);

}  // namespace msgkit::cli
