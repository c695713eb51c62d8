#pragma once
// The log of an experiment's stages: one line per stamp, the stage's label followed by the
// time. The file is written anew at every run (made anew, as temporaries are, so that a link
// planted under its name leads nowhere) and each line is flushed at once, so a run that stops
// keeps the lines written so far. A log that cannot be opened (its folder is missing) loses
// its lines without a message and the run goes on.
#include <cstdio>
#include <string>

#include "demos/common/getTime.h"
#include "utils/atomicFile.h"

namespace demos {

class StageLog {
public:
    explicit StageLog(const std::string& path) : log_(openFreshFile(WriteFolder(), path)) {}
    ~StageLog() {
        if (log_) std::fclose(log_);
    }
    StageLog(const StageLog&) = delete;
    StageLog& operator=(const StageLog&) = delete;

    // Takes the time (printed on its own line of standard output) and logs it after `label`.
    void stamp(const char* label) {
        const std::string now = getTime();
        if (!log_) return;
        std::fputs((label + now + "\n").c_str(), log_);
        std::fflush(log_);
    }

private:
    std::FILE* log_;
};

}  // namespace demos
