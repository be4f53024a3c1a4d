// The platform's own lines in the process's log (standard error), in the
// form of warnx: "<program>: <text>".  When standard error is the journal
// they carry its priority prefix.
#pragma once

namespace ipc::log {

// True when standard error is the stream that JOURNAL_STREAM names.
bool ToJournal();

void Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ipc::log
