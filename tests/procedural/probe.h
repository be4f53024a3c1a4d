// Where the test probes of this folder are built, and the helpers the
// procedural tests share.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

inline std::string ProbePath(const std::string& probe) {
    return std::string(PROBE_DIR) + "/" + probe;
}

// The names attached in a name directory.  A name never starts with '.', so
// dot entries (the platform's own) are left out.
inline std::vector<std::string> ListNames(const std::string& dir) {
    std::vector<std::string> entries;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') entries.push_back(e->d_name);
        }
        closedir(d);
    }
    return entries;
}

// How often `line` occurs as a whole line of `text`.
inline int CountLines(const std::string& text, const std::string& line) {
    int count = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, line) == 0) ++count;
        start = end + 1;
    }
    return count;
}
