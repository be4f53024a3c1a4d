#include "output.h"

#include <stdio.h>

namespace msgkit::cli {

int Fail(int status, const std::string& text) {
    fprintf(stderr, "msgkit: %s\n", text.c_str());
    return status;
}

void Print(const Command& c, const std::string& text) {
    if (c.quiet) return;
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

}  // namespace msgkit::cli
