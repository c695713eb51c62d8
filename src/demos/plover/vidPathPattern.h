#pragma once
// Video paths of plover: the `vidpath` parameter formatted with a video's index.
//
// The pattern comes from the parameter file, so it is parsed here rather than handed to
// printf: literal text, "%%" for a percent sign and at most one integer conversion with
// optional flags (- + blank 0) and width, as in "vid%d" or "vid%03d". Anything else ends
// the program with a "CFG: " message, like every other parameter file error.
#include <cstddef>
#include <cstdio>
#include <string>

#include "utils/utils.h"

inline std::string formatVidPath(const std::string& pattern, int index) {
    const auto refuse = [&pattern](const std::string& why) {
        exitWithError("CFG: Bad vidpath pattern " + pattern + ": " + why +
                      " (allowed: text, %% and one integer conversion such as %d or %03d)\n");
    };
    // Widths beyond this are certainly typing errors and would ask for huge strings.
    const int maxWidth = 255;

    std::string out;
    bool converted = false;
    for (std::size_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] != '%') {
            out += pattern[i];
            continue;
        }
        std::size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '%') {
            out += '%';
            i = j;
            continue;
        }
        std::string spec = "%";
        while (j < pattern.size() && std::string("-+ 0").find(pattern[j]) != std::string::npos)
            spec += pattern[j++];
        int width = 0;
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
            width = 10 * width + (pattern[j] - '0');
            if (width > maxWidth)
                refuse("field width above " + std::to_string(maxWidth));
            spec += pattern[j++];
        }
        if (j >= pattern.size() || (pattern[j] != 'd' && pattern[j] != 'i'))
            refuse("unsupported conversion at position " + std::to_string(i));
        if (converted)
            refuse("more than one conversion");
        converted = true;
        spec += 'd';

        const int len = std::snprintf(nullptr, 0, spec.c_str(), index);
        std::string field(static_cast<std::size_t>(len) + 1, '\0');
        std::snprintf(&field[0], field.size(), spec.c_str(), index);
        field.resize(static_cast<std::size_t>(len));
        out += field;
        i = j;
    }
    return out;
}
