#pragma once
// Working storage of the HEM statistics, kept by a reduction across its iterations.
//
// Every iteration builds new statistics (the reduced components change in each M-step), but
// their working arrays have the same shapes from one iteration to the next. They are laid
// out in one buffer that grows to the largest size asked for and is then reused, so that the
// iterations of a reduction allocate nothing for them. The buffer is aligned like Eigen's own
// matrices: the order in which Eigen's vectorised sums meet the elements depends on the
// alignment of their storage, and a fixed alignment keeps results the same from run to run.
#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace dytex_detail {

class HemWorkspace {
public:
    // At least `doubles` values of storage, uninitialised. Growing moves the storage.
    double* reserve(size_t doubles) {
        if (buffer.size() < doubles) buffer.resize(doubles);
        return buffer.data();
    }
    size_t capacity() const { return buffer.size(); }

    // Set while a statistics object uses the storage: two never share it at once.
    bool inUse = false;

private:
    std::vector<double, Eigen::aligned_allocator<double>> buffer;
};

}  // namespace dytex_detail
