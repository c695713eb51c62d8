#pragma once
// Units of work in groups that share what the group needs (a trial's models, say), all run
// in parallel as one list, groups one after another and units in order within a group.
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "utils/parallelUnits.h"

namespace demos {

// Runs unit(g, i, shared) for every group g and every i below groupSizes[g], in parallel
// (runUnitsInOrder over the units in this order). The group's `shared` is made by make(g)
// once, by the first of its units to need it, before that unit does anything else; the
// group's other units wait for it meanwhile and work on the parallel loops that make runs,
// so that a group's making spreads over the cores too. make's progress lines are printed
// with the group's first unit (as they come, when that unit makes the group), and a failure
// to make it stops the run where a serial run stops (there, with make's lines). The group is
// released after its last unit. Units only read `shared` (it is passed by reference for
// readers that are not marked const). A group without units is not made.
template <class Shared>
void runUnitsInGroups(const std::vector<int>& groupSizes, const std::function<Shared(int)>& make,
                      const std::function<void(int, int, Shared&)>& unit) {
    struct Group {
        tbb::collaborative_once_flag made;
        std::unique_ptr<Shared> shared;
        std::string makeLines;  // make's progress lines, for the group's first unit
        std::mutex mutex;       // guards unfinished
        int unfinished = 0;
    };
    const int groups = static_cast<int>(groupSizes.size());
    std::vector<Group> state(groups);
    std::vector<int> groupOf, indexInGroup;
    for (int g = 0; g < groups; ++g) {
        state[g].unfinished = groupSizes[g];
        for (int i = 0; i < groupSizes[g]; ++i) {
            groupOf.push_back(g);
            indexInGroup.push_back(i);
        }
    }

    runUnitsInOrder(static_cast<int>(groupOf.size()), [&](int u) {
        const int g = groupOf[u];
        Group& group = state[g];
        // Whichever unit comes first makes the group; a failed make leaves the group unmade
        // and the next unit to come tries again (and fails in its turn, as it would alone).
        // The group's first unit, when it makes the group itself, prints make's lines as they
        // come; another unit keeps them for it.
        const bool firstOfGroup = indexInGroup[u] == 0;
        std::ostringstream held;
        std::ostream& makeLines = firstOfGroup ? progress() : held;
        try {
            callOnceSharingWork(group.made, [&] {
                runUnitsInOrder(1, [&](int) { group.shared = std::make_unique<Shared>(make(g)); }, makeLines);
                group.makeLines = held.str();
            });
        } catch (...) {
            progress() << held.str();
            throw;
        }
        if (firstOfGroup) progress() << group.makeLines;
        unit(g, indexInGroup[u], *group.shared);
        std::lock_guard<std::mutex> lock(group.mutex);
        if (--group.unfinished == 0) group.shared.reset();
    });
}

}  // namespace demos
