#include "dytex/detail/ComponentMean.h"

namespace dytex_detail {

Eigen::VectorXd componentMean(const Dytex& d, int m, bool withMean) {
    // y - 0 = y exactly, so without a mean the frames are used as they are.
    if (!withMean || d.Ymean.empty()) return Eigen::VectorXd::Zero(m);
    CV_Assert(d.Ymean.type() == CV_64F && d.Ymean.total() == static_cast<size_t>(m));
    const cv::Mat mean = d.Ymean.isContinuous() ? d.Ymean : d.Ymean.clone();
    return Eigen::Map<const Eigen::VectorXd>(mean.ptr<double>(), m);
}

}  // namespace dytex_detail
