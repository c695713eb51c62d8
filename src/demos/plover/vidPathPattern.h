#pragma once
// Video paths of plover: the `vidpath` parameter formatted with a video's index.
//
// The pattern comes from the parameter file, so it is parsed here rather than handed to
// printf: literal text, "%%" for a percent sign and at most one conversion that takes an int
// (d, i, u, o, x or X) with optional flags (- + blank 0, and # for o, x and X), width and
// precision, as in "vid%d", "vid%03d" or "vid%.2x". Anything else ends the program with a
// "CFG: " message, like every other parameter file error.
#include <cstddef>
#include <cstdio>
#include <string>

#include "utils/utils.h"

inline std::string formatVidPath(const std::string& pattern, int index) {
    const auto refuse = [&pattern](const std::string& why) {
        exitWithError("CFG: Bad vidpath pattern " + pattern + ": " + why +
                      " (allowed: text, %% and one conversion d, i, u, o, x or X, such as %d, %03d or %.2x, with a "
                      "width and a precision of at most 255)\n");
    };
    // Widths and precisions beyond this are certainly typing errors and would ask for huge
    // strings.
    const int maxDigits = 255;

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
        bool alternate = false;
        while (j < pattern.size() && std::string("-+ 0#").find(pattern[j]) != std::string::npos) {
            alternate = alternate || pattern[j] == '#';
            spec += pattern[j++];
        }
        const auto number = [&](const char* what) {
            int value = 0;
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
                value = 10 * value + (pattern[j] - '0');
                if (value > maxDigits)
                    refuse(std::string(what) + " above " + std::to_string(maxDigits));
                spec += pattern[j++];
            }
        };
        number("field width");
        if (j < pattern.size() && pattern[j] == '.') {
            spec += pattern[j++];
            number("precision");
        }
        const std::string conversions = alternate ? "oxX" : "diuoxX";
        if (j >= pattern.size() || conversions.find(pattern[j]) == std::string::npos)
            refuse("unsupported conversion at position " + std::to_string(i));
        if (converted)
            refuse("more than one conversion");
        converted = true;
        spec += pattern[j];

        // The unsigned conversions print the int's bits as unsigned, as printf does.
        const bool isSigned = pattern[j] == 'd' || pattern[j] == 'i';
        const auto print = [&](char* buf, std::size_t size) {
            return isSigned ? std::snprintf(buf, size, spec.c_str(), index)
                            : std::snprintf(buf, size, spec.c_str(), static_cast<unsigned>(index));
        };
        const int len = print(nullptr, 0);
        std::string field(static_cast<std::size_t>(len) + 1, '\0');
        print(&field[0], field.size());
        field.resize(static_cast<std::size_t>(len));
        out += field;
        i = j;
    }
    return out;
}
