#pragma once
#include <ostream>
#include <string>

#include "platInd/platInd.h"
#include "utils/parallelUnits.h"

namespace demos {

// A unit of work whose output file exists is done: prints `skipMsg` and `shown` and returns
// true. Otherwise prints `workMsg` and `shown` and returns false, and the caller computes
// the unit. Outputs are written through a temporary file renamed onto the output when the
// unit is complete (Bufferer and writeTextFile do so), so an interrupted unit leaves no
// output and is done again at the next run.
inline bool unitDone(const std::string& output, const std::string& skipMsg, const std::string& workMsg,
                     const std::string& shown) {
    const bool done = PlatInd::fexist(output);
    progress() << (done ? skipMsg : workMsg) << shown << std::endl;
    return done;
}

}  // namespace demos
