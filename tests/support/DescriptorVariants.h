#pragma once
// Descriptor texts that the volume reader reads as the same volume as a clean one written by
// the writer: a repeated key whose later line says the same, a frame count followed by
// letters or written in hexadecimal, a second dimensions line (only the first two values
// count), the dimensions split over two lines, and for 8-byte data little-endian order
// spelt otherwise than "lsb".
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace dttest {

// The value of the line "(<key> <value>)" of `text`.
inline std::string valueOf(const std::string& text, const std::string& key) {
    const size_t from = text.find("(" + key + " ") + key.size() + 2;
    return text.substr(from, text.find(")\n", from) - from);
}

// `text` with its line of `key` replaced by `lines`.
inline std::string withLine(const std::string& text, const std::string& key, const std::string& lines) {
    const size_t at = text.find("(" + key + " ");
    return text.substr(0, at) + lines + text.substr(text.find('\n', at) + 1);
}

// (name, descriptor text) pairs made from `clean`, which must hold the lines the writer
// writes: "(_data_type T)", "(_byte_order lsb)", "(_data_sets N)" and "(_dimensions R C )".
inline std::vector<std::pair<std::string, std::string>> sameVolumeDescriptors(const std::string& clean) {
    const std::string frames = valueOf(clean, "_data_sets"), dimensions = valueOf(clean, "_dimensions");
    const std::string rows = dimensions.substr(0, dimensions.find(' '));
    const std::string cols = dimensions.substr(rows.size() + 1, dimensions.find(' ', rows.size() + 1) - rows.size() - 1);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(std::stoul(frames)));
    std::vector<std::pair<std::string, std::string>> variants = {
        {"an extra byte-order line", clean + "(_byte_order lsb)\n"},
        {"an earlier other frame count", withLine(clean, "_data_sets", "(_data_sets 1)\n(_data_sets " + frames + ")\n")},
        {"letters after the frame count", withLine(clean, "_data_sets", "(_data_sets " + frames + "abc)\n")},
        {"a hexadecimal frame count", withLine(clean, "_data_sets", "(_data_sets " + std::string(hex) + ")\n")},
        {"a second dimensions line", clean + "(_dimensions 1 1 )\n"},
        {"the dimensions on two lines",
         withLine(clean, "_dimensions", "(_dimensions " + rows + ")\n(_dimensions " + cols + ")\n")},
    };
    // The byte order matters to 8-byte data only.
    if (valueOf(clean, "_data_type") == "double")
        for (const std::string order : {"LSB", "little", "Little-Endian"})
            variants.push_back({"byte order " + order, withLine(clean, "_byte_order", "(_byte_order " + order + ")\n")});
    return variants;
}

}  // namespace dttest
