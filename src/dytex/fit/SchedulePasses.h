#pragma once
// The passes of a growing schedule, shared by EM learning and HEM reduction.
#include <functional>

class DytexMix;
class DytexSplitParams;

namespace dytex_detail {

// Runs the passes of a growing schedule on mix until it holds K components: the first pass
// with the components it has, every later one after growing to the next schedule entry.
// firstBanner ends the "*** EM: K=" line of the first pass; afterGrow runs after each growth.
void runSchedulePasses(DytexMix& mix, const DytexSplitParams& splitOpt, int K,
                       const char* firstBanner, const std::function<void()>& runPass,
                       const std::function<void()>& afterGrow = {});

}  // namespace dytex_detail
