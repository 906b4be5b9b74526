// SPDX-License-Identifier: MIT
#pragma once
#include <string>
#include <vector>

// The lines of text, each without its newline; an unfinished last line is left out.
inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
