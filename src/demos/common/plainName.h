#pragma once
// Names that the data tree's own files give to videos, tags and folders. The programs join
// them to their folders to make paths, so a name holding "/" or being "." or ".." would lead
// outside the tree or onto another file: such a name is refused, never followed.
#include <string>

#include "utils/raise.h"

namespace demos {

inline bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Raises "<where>: <what> "<name>" is not a plain name ..." unless `name` is one.
inline void checkPlainName(const std::string& name, const std::string& what, const std::string& where) {
    if (!isPlainName(name))
        DT_RAISE(where + ": " + what + " \"" + name +
                 "\" is not a plain name (it is empty, \".\" or \"..\", or holds \"/\")");
}

}  // namespace demos
