#pragma once
// One dynamic texture: a linear dynamical system with an n-dimensional hidden state,
//   x_1     ~ N(mu0, S0)
//   x_{t+1} = A x_t + v_t,            v_t ~ N(0, Q)
//   y_t     = C x_t (+ Ymean) + w_t,  w_t ~ N(0, R)
// observed as m-pixel frames (vectorised column by column).
//
// Copying a model copies matrix headers: the element data is shared with the source.
// Operations that change the model in place (regularisation) are seen through every copy;
// learning gives the model new matrices and so never reaches a copy.
#include <opencv2/core.hpp>

#include <ostream>
#include <vector>

#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"
#include "stats/CovMatrix.h"

class SequenceBlocks;

class Dytex {
public:
    DytexOptions dtopt;  // the model's own copy of its options
    cv::Mat Ymean;       // m x 1 mean frame (NONZERO_YMEAN), empty otherwise
    cv::Mat A;           // n x n state transition
    cv::Mat C;           // m x n observation matrix
    cv::Mat mu0;         // n x 1 initial state mean
    CovMatrix R;         // observation noise, dimension m, kind dtopt.Ropt
    CovMatrix Q;         // state noise, dimension n, always COV_FULL
    CovMatrix S0;        // initial state covariance, dimension n, kind dtopt.Sopt
    int vrows;           // frame size of the 3-D videos learned from; 0 when unknown
    int vcols;
    bool isempty;        // blank component (set and read by the mixture code)
    cv::Mat Cvs;         // HEM cache: n x k matrix V diag(w) with Cvs Cvs' = C' C
    bool isCvs;          // whether Cvs is valid

    // An empty model, only a target of assignment or of reading a record.
    Dytex();
    // An unlearned model of the shape given by opt (matrices allocated, not initialised).
    explicit Dytex(const DytexOptions& opt);
    Dytex(const Dytex&) = default;
    Dytex& operator=(const Dytex&) = default;
    virtual ~Dytex();

    // Stores the regularisers of R, Q and S0 (A's are not used).
    void setRegularizer(const DytexRegOptions& dtreg);
    // Applies the stored regularisers of R, Q and S0; with regA also limits the spectral
    // radius of A (regularizeA).
    void regularize(bool regA);
    // Scales A so that its largest eigenvalue magnitude is at most 0.999.
    void regularizeA();

    // Least-squares learning from P videos (3-D frames x rows x cols, or 2-D m x tau).
    void learnLeastSquares(const std::vector<cv::Mat>& videos);
    void learnLeastSquares(const cv::Mat& video);
    // The same from the N sequences of a continuous tau x m x N CV_64F cube (element (t, p, i)
    // is pixel p of frame t of sequence i), as if each were given as its m x tau matrix.
    void learnLeastSquaresCube(const cv::Mat& Ycube);
    // The same from sequences read a block at a time, in parallel: only m x m and n x n sums
    // are held and decomposed.
    void learnLeastSquares(const SequenceBlocks& Y);
    // m x tau observation matrix of a training video; with NONZERO_YMEAN its mean over frames
    // goes to Yout_mean and is removed from every column. Records/checks vrows x vcols.
    void processVideoTraining(const cv::Mat& vin, cv::Mat& Yout, cv::Mat& Yout_mean);
    // m x tau observation matrix of a video to score, minus the model's Ymean (NONZERO_YMEAN).
    void processVideoTesting(const cv::Mat& vin, cv::Mat& Yout) const;

    // Draws a sequence of tau frames (no observation noise): an m x tau matrix, a
    // tau x vrows x vcols video (video_output), or shows it in a window (display_video,
    // tau < 0 meaning for ever) and returns an empty matrix.
    cv::Mat synthesize(cv::RNG& rng, int tau, bool video_output, bool display_video, double fps,
                       double alpha, double beta);

    virtual void dump_matlab(std::ostream& output) const;
    virtual void dump(std::ostream& output) const;
};

std::ostream& operator<<(std::ostream& output, const Dytex& dt);

// A copy that shares no matrix data with `src` (a plain copy shares the element data).
Dytex deepCopy(const Dytex& src);
