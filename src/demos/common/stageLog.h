#pragma once
// The log of an experiment's stages: one line per stamp, the stage's label followed by the
// time. The file is written anew at every run and each line is flushed at once, so a run
// that stops keeps the lines written so far. A log that cannot be opened (its folder is
// missing) loses its lines without a message and the run goes on.
#include <fstream>
#include <string>

#include "demos/common/getTime.h"

namespace demos {

class StageLog {
public:
    explicit StageLog(const std::string& path) : log_(path, std::ios::out | std::ios::trunc) {}

    // Takes the time (printed on its own line of standard output) and logs it after `label`.
    void stamp(const char* label) {
        const std::string now = getTime();
        log_ << label << now << std::endl;
    }

private:
    std::ofstream log_;
};

}  // namespace demos
