#include "utils/atomicFile.h"

#include <opencv2/core.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platInd/platInd.h"
#include "utils/raise.h"

namespace {

// The reason of the last failed system call, as the system words it.
std::string reason() { return std::strerror(errno); }

[[noreturn]] void discardAndFail(const std::string& tmp, const std::string& message) {
    std::remove(tmp.c_str());
    DT_RAISE(message);
}

}  // namespace

std::string temporaryPathFor(const std::string& path, TemporaryName name) {
    if (name == TemporaryName::perProcess)
        return path + "." + std::to_string(PlatInd::processId()) + ".tmp";
    return path + ".tmp";
}

void writeFileAtomically(const std::string& path, const std::string& bytes, TemporaryName name) {
    const std::string tmp = temporaryPathFor(path, name);
    std::FILE* out = std::fopen(tmp.c_str(), "wb");
    if (!out) DT_RAISE("cannot open " + tmp + " for writing: " + reason());
    // The library buffers what fwrite takes: the system sees the bytes, and may refuse
    // them, only at the flush or at the close.
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fflush(out) != 0) {
        const std::string why = reason();
        std::fclose(out);
        discardAndFail(tmp, "cannot write " + tmp + ": " + why);
    }
    if (std::fclose(out) != 0) discardAndFail(tmp, "cannot write " + tmp + ": " + reason());
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        discardAndFail(tmp, "cannot rename " + tmp + " to " + path + ": " + reason());
}
