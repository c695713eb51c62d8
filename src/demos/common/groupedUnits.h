#pragma once
// Units of work in groups that share what the group needs (a trial's models, say), all run
// in parallel as one list, groups one after another and units in order within a group.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/parallelUnits.h"

namespace demos {

// Runs unit(g, i, shared) for every group g and every i below groupSizes[g], in parallel
// (runUnitsInOrder over the units in this order). The group's `shared` is made by
// make(g) when the first of its units starts, before that unit does anything else, so a
// serial run makes it just before the group's first unit, and a failure to make it stops
// the run where a serial run stops; it is released after the group's last unit. Units only
// read `shared` (it is passed by reference for readers that are not marked const). A group
// without units is not made.
template <class Shared>
void runUnitsInGroups(const std::vector<int>& groupSizes, const std::function<Shared(int)>& make,
                      const std::function<void(int, int, Shared&)>& unit) {
    struct Group {
        std::mutex mutex;
        std::unique_ptr<Shared> shared;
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
        Group& group = state[groupOf[u]];
        Shared* shared = nullptr;
        {
            std::lock_guard<std::mutex> lock(group.mutex);
            if (!group.shared) group.shared = std::make_unique<Shared>(make(groupOf[u]));
            shared = group.shared.get();
        }
        unit(groupOf[u], indexInGroup[u], *shared);
        std::lock_guard<std::mutex> lock(group.mutex);
        if (--group.unfinished == 0) group.shared.reset();
    });
}

}  // namespace demos
