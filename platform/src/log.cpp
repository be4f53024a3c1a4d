/*
 * Formats a warning, cut at 511 characters, and writes it to standard error under the program's
 * name, with a priority prefix when descriptor 2 is the journal's stream.
 */
#include "log.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace ipc::log {

bool ToJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    // The variable outlives a redirection of standard error, so descriptor 2 itself is compared.
    if (sscanf(stream, "%llu:%llu", &dev, &ino) != 2 || fstat(2, &st) == -1) return false;
    return st.st_dev == dev && st.st_ino == ino;
}

void Warning(const char* format, ...) {
    const int saved = errno;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // One write, so that lines of several threads never mix.
    fprintf(stderr, "%s%s: %s\n", ToJournal() ? "<4>" : "", program_invocation_short_name, text);
    errno = saved;
}

}  // namespace ipc::log
