/*
 * Accumulates the posterior-weighted sums of one component's EM update, either in matrices of
 * their own or as views into a shared array placed by layout. addBlock adds the terms of up to
 * kEMBlock sequences frame by frame, using the calling thread's Buffers for the weighted means and
 * centred frames. sumOverBlocks runs addBlock on each block in parallel, into that block's own
 * partial sums, then adds the partials in block order with add, so the total is the same for any
 * number of threads.
 */
#include "dytex/detail/WeightedSums.h"

#include <utility>
#include <vector>

#include "utils/parallelUnits.h"

namespace dytex_detail {

namespace {

// The products of one block's frames, in the calling thread's buffers.
struct Buffers {
    struct Shape {
        int n = 0;     // states
        int m = 0;     // pixels per frame
        int cols = 0;  // sequences in a block
        bool operator==(const Shape& o) const { return n == o.n && m == o.m && cols == o.cols; }
    };
    explicit Buffers(const Shape& s)
        : XZ(s.n, s.cols), HG(s.n, 2 * s.n), Ytil(s.m, s.cols), colSquares(s.cols) {}
    RowMatrix XZ, HG, Ytil;
    Eigen::RowVectorXd colSquares;
};

}  // namespace

WeightedSums::WeightedSums(int n, int m) {
    for (cv::Mat* M : {&G0, &Glast, &Grest, &Hsum}) *M = cv::Mat::zeros(n, n, CV_64F);
    Gamma = cv::Mat::zeros(m, n, CV_64F);
    xsum = cv::Mat::zeros(n, 1, CV_64F);
    x0sum = cv::Mat::zeros(n, 1, CV_64F);
    ybarsum = cv::Mat::zeros(m, 1, CV_64F);
}

WeightedSums::Layout WeightedSums::layout(int n, int m) {
    // Doubles in 64 bytes.
    constexpr size_t kAlign = 64 / sizeof(double);
    // Rounds a count of doubles up to a multiple of eight: for n = 3, m = 5 the four n x n
    // matrices (9 values each) start at 0, 16, 32 and 48, Gamma (15) at 64, xsum at 80, x0sum at
    // 88, ybarsum at 96, Lambda at 104, and size is 112.
    const auto padded = [](size_t count) { return (count + kAlign - 1) / kAlign * kAlign; };
    const size_t nn = static_cast<size_t>(n) * n;
    Layout l{};
    size_t at = 0;
    for (auto [field, count] : {std::pair<size_t*, size_t>{&l.G0, nn},
                                {&l.Glast, nn},
                                {&l.Grest, nn},
                                {&l.Hsum, nn},
                                {&l.Gamma, static_cast<size_t>(m) * n},
                                {&l.xsum, static_cast<size_t>(n)},
                                {&l.x0sum, static_cast<size_t>(n)},
                                {&l.ybarsum, static_cast<size_t>(m)},
                                {&l.Lambda, size_t{1}}}) {
        *field = at;
        at += padded(count);
    }
    // Lambda's slot is padded too, so size stays a multiple of eight and the next component's
    // sums, placed right after, start aligned.
    l.size = at;
    return l;
}

WeightedSums::WeightedSums(int n, int m, double* data) {
    const Layout l = layout(n, m);
    // The matrices only view data, which must outlive this struct; Lambda is copied out, so a
    // caller that changes it must store it back into data[l.Lambda] itself.
    G0 = cv::Mat(n, n, CV_64F, data + l.G0);
    Glast = cv::Mat(n, n, CV_64F, data + l.Glast);
    Grest = cv::Mat(n, n, CV_64F, data + l.Grest);
    Hsum = cv::Mat(n, n, CV_64F, data + l.Hsum);
    Gamma = cv::Mat(m, n, CV_64F, data + l.Gamma);
    xsum = cv::Mat(n, 1, CV_64F, data + l.xsum);
    x0sum = cv::Mat(n, 1, CV_64F, data + l.x0sum);
    ybarsum = cv::Mat(m, 1, CV_64F, data + l.ybarsum);
    Lambda = data[l.Lambda];
}

void WeightedSums::setZero() {
    // For sums built on an array, setTo writes through the views into that array.
    for (cv::Mat* M : {&G0, &Glast, &Grest, &Hsum, &Gamma, &xsum, &x0sum, &ybarsum}) M->setTo(0.0);
    Lambda = 0;
}

void WeightedSums::addBlock(const FrameBlock& X, const FrameBlock& Y, const double* z, int cols,
                            const Eigen::VectorXd& ymean, const ConstMatrixMap* Ybar) {
    const int tau = Y.tau, n = G0.rows, m = Gamma.rows;
    CV_DbgAssert(cols <= kEMBlock && X.tau == tau && X.rows == n && Y.rows == m);
    MatrixMap g0 = eigenView(G0), glast = eigenView(Glast), grest = eigenView(Grest),
              hsum = eigenView(Hsum), gamma = eigenView(Gamma);
    auto xs = eigenView(xsum).col(0);
    // Always shaped for a full kEMBlock columns, so a short last block uses the leftmost columns
    // of the same buffers.
    Buffers& buf = threadScratch<Buffers>(Buffers::Shape{n, m, kEMBlock});
    RowMatrix& HG = buf.HG;
    const Eigen::Map<const Eigen::RowVectorXd> w(z, cols);
    auto xz = buf.XZ.leftCols(cols);
    auto ytil = buf.Ytil.leftCols(cols);
    auto sq = buf.colSquares.head(cols);
    // For tau = 3: G0 gets G_0, Grest and Hsum get the t = 1 and t = 2 terms, and Glast gets G_2
    // only; with tau = 1 everything but G0 stays untouched.
    for (int t = 0; t < tau; t++) {
        const ConstMatrixMap Xt = X.frames(t, 1, cols);
        xz.noalias() = Xt * w.asDiagonal();
        if (t == 0) {
            g0.noalias() += xz * Xt.transpose();
        } else {
            // Frames t-1 and t are adjacent: one 2n x cols view gives [H_t | G_t].
            HG.noalias() = xz * X.frames(t - 1, 2, cols).transpose();
            hsum += HG.leftCols(n);
            grest += HG.rightCols(n);
            if (t == tau - 1) glast += HG.rightCols(n);
        }
        xs.noalias() += Xt * w.transpose();
        // Only frame 0 contributes to x0sum, the weighted sum of initial states.
        if (t == 0) eigenView(x0sum).col(0).noalias() += Xt * w.transpose();

        const ConstMatrixMap Yt = Y.frames(t, 1, cols);
        // Ytilde_t and the squared lengths of its columns, a row at a time while it is in cache.
        sq.setZero();
        for (int p = 0; p < m; p++) {
            ytil.row(p) = Yt.row(p).array() - ymean(p);
            sq += ytil.row(p).cwiseAbs2();
        }
        // Each column's squared length weighted by its posterior, summed: the trace of Ytilde_t Z
        // Ytilde_t'.
        Lambda += sq.dot(w);
        // xz already holds X_t Z, so this adds Ytilde_t Z X_t'.
        gamma.noalias() += ytil * xz.transpose();
    }
    // Without mean frames ybarsum keeps whatever it held, zero for fresh sums.
    if (Ybar != nullptr) eigenView(ybarsum).col(0).noalias() += *Ybar * w.transpose();
}

void WeightedSums::add(const WeightedSums& other) {
    for (auto [a, b] : {std::pair<cv::Mat*, const cv::Mat*>{&G0, &other.G0},
                        {&Glast, &other.Glast},
                        {&Grest, &other.Grest},
                        {&Hsum, &other.Hsum},
                        {&Gamma, &other.Gamma},
                        {&xsum, &other.xsum},
                        {&x0sum, &other.x0sum},
                        {&ybarsum, &other.ybarsum}})
        eigenView(*a) += eigenView(*b);
    // Lambda is a plain double, so it is added apart from the matrices.
    Lambda += other.Lambda;
}

WeightedSums sumOverBlocks(const cv::Mat& X, const cv::Mat& Y, const double* z,
                           const Eigen::VectorXd& ymean, const cv::Mat& Ymeans) {
    const int tau = Y.size[0], m = Y.size[1], N = Y.size[2], n = X.size[1];
    CV_Assert(X.isContinuous() && Y.isContinuous() && X.size[0] == tau && X.size[2] == N);
    // The ceiling of N / kEMBlock when N is at least 1.
    const int blocks = (N - 1) / kEMBlock + 1;
    std::vector<WeightedSums> partial;
    partial.reserve(blocks);
    for (int b = 0; b < blocks; b++) partial.emplace_back(n, m);
    forEachBlock(N, kEMBlock, [&](int j0, int j1) {
        // Each block writes only its own partial, so the parallel units share no sums and need no
        // lock.
        WeightedSums& b = partial[j0 / kEMBlock];
        // Ymeans is m x N; starting at column j0 with row stride N gives the block's m x cols mean
        // frames.
        const ConstMatrixMap Ybar(Ymeans.empty() ? nullptr : Ymeans.ptr<double>() + j0, m,
                                  j1 - j0, Eigen::OuterStride<>(N));
        b.addBlock({X.ptr<double>() + j0, tau, n, N}, {Y.ptr<double>() + j0, tau, m, N}, z + j0,
                   j1 - j0, ymean, Ymeans.empty() ? nullptr : &Ybar);
    });
    WeightedSums total(n, m);
    // The partials are added in a fixed order, so the floating-point result does not depend on how
    // the blocks were scheduled.
    for (const WeightedSums& b : partial) total.add(b);
    return total;
}

}  // namespace dytex_detail
