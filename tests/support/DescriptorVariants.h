#pragma once
// Descriptor texts that the volume reader reads as the same volume as a clean one written by
// the writer: a repeated key whose later line says the same, a frame count followed by
// letters or written in hexadecimal, a second dimensions line (only the first two values
// count).
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace dttest {

// (name, descriptor text) pairs made from `clean`, which must hold a "(_data_sets N)" line.
inline std::vector<std::pair<std::string, std::string>> sameVolumeDescriptors(const std::string& clean) {
    const size_t at = clean.find("(_data_sets ");
    const size_t end = clean.find(")", at);
    const std::string frames = clean.substr(at + 12, end - at - 12);
    const auto withFrames = [&](const std::string& lines) {
        return clean.substr(0, at) + lines + clean.substr(clean.find('\n', at) + 1);
    };
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(std::stoul(frames)));
    return {
        {"an extra byte-order line", clean + "(_byte_order lsb)\n"},
        {"an earlier other frame count", withFrames("(_data_sets 1)\n(_data_sets " + frames + ")\n")},
        {"letters after the frame count", withFrames("(_data_sets " + frames + "abc)\n")},
        {"a hexadecimal frame count", withFrames("(_data_sets " + std::string(hex) + ")\n")},
        {"a second dimensions line", clean + "(_dimensions 1 1 )\n"},
    };
}

}  // namespace dttest
