// The err/warn family for server executables, as the C library has it
// ("<program>: <message>[: <error text>]" on standard error), plus the
// journal's priority in front when standard error is the journal
// (JOURNAL_STREAM names it): "<4>" for warnings, "<3>" for the errors that
// end the process, so that `journalctl -p warning` finds them.  Linked into
// an executable, these take the place of the C library's.
#include <err.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

namespace {

bool ToJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    return stream != nullptr && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
           fstat(2, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void Report(const char* priority, bool with_error, const char* format, va_list args) {
    const int e = errno;
    char text[1024] = "";
    if (format != nullptr) vsnprintf(text, sizeof text, format, args);
    flockfile(stderr);
    fprintf(stderr, "%s%s: %s", ToJournal() ? priority : "", program_invocation_short_name, text);
    if (with_error) fprintf(stderr, "%s%s", format != nullptr ? ": " : "", strerror(e));
    fputc('\n', stderr);
    funlockfile(stderr);
    errno = e;
}

}  // namespace

extern "C" {

void vwarn(const char* format, va_list args) { Report("<4>", true, format, args); }
void vwarnx(const char* format, va_list args) { Report("<4>", false, format, args); }
void verr(int status, const char* format, va_list args) {
    Report("<3>", true, format, args);
    exit(status);
}
void verrx(int status, const char* format, va_list args) {
    Report("<3>", false, format, args);
    exit(status);
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vwarn(format, args);
    va_end(args);
}
void warnx(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vwarnx(format, args);
    va_end(args);
}
void err(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    verr(status, format, args);
}
void errx(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    verrx(status, format, args);
}

}  // extern "C"
