// Videos as observation matrices: a frames x rows x cols volume or an m x tau matrix becomes
// m x tau 64-bit columns, one frame each, centred by the training video's mean or by the
// model's.
#include <opencv2/core.hpp>

#include "dytex/Dytex.h"
#include "dytex/detail/LeastSquaresShared.h"
#include "utils/raise.h"
#include "video/MatVid.h"

using dytex_detail::hasMean;

namespace {

// Observation matrix of one video (2-D m x tau, or 3-D vectorised column by column),
// converted to 64-bit floats into Yout's storage when Yout already has the right shape.
void toObservations(const cv::Mat& vin, cv::Mat& Yout) {
    if (vin.dims == 2) {
        vin.convertTo(Yout, CV_64F);
    } else if (vin.dims == 3) {
        MatVid::vectorize(vin, true).convertTo(Yout, CV_64F);
    } else {
        DT_RAISE("Unsupported video dims (color)");
    }
}

// Y(:, t) -= mean for every column t (Y m x T, mean m x 1).
void subtractFromColumns(cv::Mat& Y, const cv::Mat& mean) {
    CV_Assert(mean.rows == Y.rows && mean.type() == CV_64F);
    for (int r = 0; r < Y.rows; r++) {
        double* row = Y.ptr<double>(r);
        const double mr = mean.at<double>(r, 0);
        for (int t = 0; t < Y.cols; t++) row[t] -= mr;
    }
}

// With NONZERO_YMEAN: mean = the average of the columns of Y, removed from every column.
void centreColumns(DytexOptions::Ymean_type Yopt, cv::Mat& Y, cv::Mat& mean) {
    if (!hasMean(Yopt)) return;
    cv::reduce(Y, mean, 1, cv::REDUCE_AVG, CV_64F);
    subtractFromColumns(Y, mean);
}

}  // namespace

void Dytex::processVideoTraining(const cv::Mat& vin, cv::Mat& Yout, cv::Mat& Yout_mean) {
    if (vin.dims == 3) {
        if (vrows == 0 && vcols == 0) {
            vrows = vin.size[1];
            vcols = vin.size[2];
        } else {
            CV_Assert(vrows == vin.size[1] && vcols == vin.size[2]);
        }
    }
    toObservations(vin, Yout);
    centreColumns(dtopt.Yopt, Yout, Yout_mean);
}

void Dytex::processVideoTesting(const cv::Mat& vin, cv::Mat& Yout) const {
    if (vin.dims == 3 && (vrows != 0 || vcols != 0))
        CV_Assert(vrows == vin.size[1] && vcols == vin.size[2]);
    toObservations(vin, Yout);
    // A frame of another size would be scored against the wrong pixels.
    if (Yout.rows != dtopt.m) DT_RAISE(cv::format("frames have %d pixels, the model m=%d", Yout.rows, dtopt.m));
    if (hasMean(dtopt.Yopt)) subtractFromColumns(Yout, Ymean);
}
