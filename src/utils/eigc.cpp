/*
 * Finds every eigenvalue of a general real square matrix. eigc copies X into a zero-padded (n+1) x
 * (n+1) matrix so the routines can index from 1. elmhes reduces that copy in place to upper
 * Hessenberg form, and hqr then peels eigenvalues off the bottom of it into wr and wi, which eigc
 * packs into an n x 2 result. Both routines read the matrix through rowPointers, so a[i][j] is
 * element (i, j) of the padded matrix, and row and column 0 serve only as padding. eigc_abs turns
 * an eigc result into magnitudes.
 */
#include "utils/eigc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "utils/raise.h"

namespace {
// Row pointers of the working matrix, so the routines read a[i][j] with 1-based indices.
std::vector<double*> rowPointers(cv::Mat& a, int n) {
    // Row 0 is included in the pointers only so that index i maps straight to row i; the matrix
    // must therefore reach index n in both directions.
    CV_Assert(a.type() == CV_64F && a.rows > n && a.cols > n);
    std::vector<double*> rows(n + 1);
    for (int i = 0; i <= n; i++) rows[i] = a.ptr<double>(i);
    return rows;
}

// |a| with the sign of b (b = 0 counts as positive).
double sign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }
}  // namespace

void elmhes(cv::Mat& am, int n) {
    // With fewer than three rows there is nothing below the subdiagonal to eliminate.
    if (n < 3) return;
    std::vector<double*> rows = rowPointers(am, n);
    double** a = rows.data();
    // Step m clears column m-1 below row m: a pivot row is swapped into row m, then a multiple of
    // row m is subtracted from each lower row, and the matching column operation keeps the matrix
    // similar to the input so the eigenvalues are unchanged.
    for (int m = 2; m < n; m++) {
        // Pivot: the largest |a[j][m-1]|, j >= m; the first one wins ties.
        double x = 0.0;
        int i = m;
        for (int j = m; j <= n; j++) {
            if (std::fabs(a[j][m - 1]) > std::fabs(x)) {
                x = a[j][m - 1];
                i = j;
            }
        }
        // The row swap starts at column m-1 because the columns to its left are already zero below
        // the subdiagonal; the column swap runs over all rows to complete the similarity.
        if (i != m) {
            for (int j = m - 1; j <= n; j++) std::swap(a[i][j], a[m][j]);
            for (int j = 1; j <= n; j++) std::swap(a[j][i], a[j][m]);
        }
        // The pivot has the largest magnitude in the column, so a zero pivot means the column is
        // already clear below row m.
        if (x != 0.0) {
            for (i = m + 1; i <= n; i++) {
                double y = a[i][m - 1];
                if (y != 0.0) {
                    y /= x;
                    // For example, a pivot x = 4 and a[i][m-1] = 2 give y = 0.5: half of row m is
                    // subtracted from row i, and half of column i is added to column m.
                    a[i][m - 1] = y;
                    for (int j = m; j <= n; j++) a[i][j] -= y * a[m][j];
                    for (int j = 1; j <= n; j++) a[j][m] += y * a[j][i];
                }
            }
        }
    }
}

int hqr(cv::Mat& am, int n, std::vector<double>& wr, std::vector<double>& wi) {
    if (n < 1) return 0;
    CV_Assert(static_cast<int>(wr.size()) > n && static_cast<int>(wi.size()) > n);
    std::vector<double*> rows = rowPointers(am, n);
    double** a = rows.data();

    // anorm sums the magnitudes on and above the subdiagonal. It serves as the scale in the
    // small-element test when both neighbouring diagonal entries are zero.
    double anorm = 0.0;
    for (int i = 1; i <= n; i++)
        for (int j = std::max(i - 1, 1); j <= n; j++) anorm += std::fabs(a[i][j]);

    // nn is the last row of the active block. t adds up the exceptional shifts already subtracted
    // from the diagonal, so every eigenvalue found adds t back.
    int nn = n, l = 1;
    double t = 0.0, p = 0.0, q = 0.0, r = 0.0, s, w, x, y, z;
    while (nn >= 1) {
        int its = 0;
        do {
            // Look for a single small subdiagonal element (exact comparison in double).
            for (l = nn; l >= 2; l--) {
                s = std::fabs(a[l - 1][l - 1]) + std::fabs(a[l][l]);
                if (s == 0.0) s = anorm;
                // The element counts as negligible when adding it to s leaves s unchanged in
                // double. Zeroing it splits the matrix at row l.
                if (std::fabs(a[l][l - 1]) + s == s) {
                    a[l][l - 1] = 0.0;
                    break;
                }
            }
            x = a[nn][nn];
            // When the last row splits off as a 1 x 1 block, its diagonal entry plus t is an
            // eigenvalue.
            if (l == nn) {  // one root found
                wr[nn] = x + t;
                wi[nn--] = 0.0;
            } else {
                y = a[nn - 1][nn - 1];
                w = a[nn][nn - 1] * a[nn - 1][nn];
                // The bottom 2 x 2 block has split off. Its eigenvalues solve a quadratic whose
                // discriminant is q = p*p + w, with p half the difference of the diagonal entries.
                if (l == nn - 1) {  // two roots found
                    p = 0.5 * (y - x);
                    q = p * p + w;
                    z = std::sqrt(std::fabs(q));
                    x += t;
                    if (q >= 0.0) {  // a real pair
                        // z takes the sign of p, so p + z adds magnitudes. The second root comes
                        // from w / z, which avoids cancellation. Example: y = 3, x = 1, w = 0 give
                        // p = 1, q = 1, z = 1 + 1 = 2, and the roots are 1 + 2 = 3 and 1 - 0 = 1.
                        z = p + sign(z, p);
                        wr[nn - 1] = wr[nn] = x + z;
                        if (z != 0.0) wr[nn] = x - w / z;
                        wi[nn - 1] = wi[nn] = 0.0;
                    } else {  // a complex pair
                        wr[nn - 1] = wr[nn] = x + p;
                        // Row nn-1 gets the imaginary part -z and row nn gets +z, so the negative
                        // part comes first.
                        wi[nn - 1] = -(wi[nn] = z);
                    }
                    nn -= 2;
                } else {  // no roots found yet: continue iterating
                    // its counts the steps since the last eigenvalue was found, because each
                    // deflation leaves this loop and restarts it at 0.
                    if (its == 1000) {
                        std::fwrite("hqr: too many iterations\n", 1, 25, stderr);
                        return 1;
                    }
                    // After 10 and after 20 steps without a split, a different shift is used. The
                    // current x is first folded into t and subtracted from the diagonal.
                    if (its == 10 || its == 20) {  // exceptional shift
                        t += x;
                        for (int i = 1; i <= nn; i++) a[i][i] -= x;
                        s = std::fabs(a[nn][nn - 1]) + std::fabs(a[nn - 1][nn - 2]);
                        y = x = 0.75 * s;
                        w = -0.4375 * s * s;
                    }
                    ++its;
                    // Form the shift and look for two consecutive small subdiagonal elements.
                    int m;
                    // Searching upward, the loop forms in p, q, r the scaled first column of the
                    // doubly shifted matrix. It stops at l, or at the first m where a[m][m-1] is
                    // negligible against that column, so the step acts on rows m..nn only.
                    for (m = nn - 2; m >= l; m--) {
                        z = a[m][m];
                        r = x - z;
                        s = y - z;
                        p = (r * s - w) / a[m + 1][m] + a[m][m + 1];
                        q = a[m + 1][m + 1] - z - r - s;
                        r = a[m + 2][m + 1];
                        s = std::fabs(p) + std::fabs(q) + std::fabs(r);  // scale against over- or underflow
                        p /= s;
                        q /= s;
                        r /= s;
                        if (m == l) break;
                        const double u = std::fabs(a[m][m - 1]) * (std::fabs(q) + std::fabs(r));
                        const double v = std::fabs(p) * (std::fabs(a[m - 1][m - 1]) + std::fabs(z) +
                                                         std::fabs(a[m + 1][m + 1]));
                        if (u + v == v) break;
                    }
                    // Entries two and three below the diagonal are cleared from row m+2 on. The
                    // step reads and fills these positions as it chases its bulge, so earlier
                    // values there must not leak in.
                    for (int i = m + 2; i <= nn; i++) {
                        a[i][i - 2] = 0.0;
                        if (i != m + 2) a[i][i - 3] = 0.0;
                    }
                    // Double QR step on rows l..nn and columns m..nn.
                    for (int k = m; k <= nn - 1; k++) {
                        // For k > m, the reflection vector comes from column k-1, where the bulge
                        // lies, and x scales it; for k == m, the p, q, r left by the search are
                        // used. In the last position only two rows remain, so r stays 0.
                        if (k != m) {
                            p = a[k][k - 1];  // the Householder vector begins
                            q = a[k + 1][k - 1];
                            r = 0.0;
                            if (k != nn - 1) r = a[k + 2][k - 1];
                            if ((x = std::fabs(p) + std::fabs(q) + std::fabs(r)) != 0.0) {
                                p /= x;
                                q /= x;
                                r /= x;
                            }
                        }
                        // A vector of zero norm leaves nothing to reflect, so this k is skipped.
                        if ((s = sign(std::sqrt(p * p + q * q + r * r), p)) != 0.0) {
                            if (k == m) {
                                // At k == m the entry is only negated, and only when the step does
                                // not start at l, because a[l][l-1] lies outside the active block.
                                if (l != m) a[k][k - 1] = -a[k][k - 1];
                            } else {
                                a[k][k - 1] = -s * x;
                            }
                            p += s;
                            x = p / s;
                            y = q / s;
                            z = r / s;
                            q /= p;
                            r /= p;
                            for (int j = k; j <= nn; j++) {  // row modification
                                p = a[k][j] + q * a[k + 1][j];
                                if (k != nn - 1) {
                                    p += r * a[k + 2][j];
                                    a[k + 2][j] -= p * z;
                                }
                                a[k + 1][j] -= p * y;
                                a[k][j] -= p * x;
                            }
                            // In columns k..k+2, the rows below k+3 hold zeros that the reflection
                            // keeps zero, so the column update stops there.
                            const int mmin = nn < k + 3 ? nn : k + 3;
                            for (int i = l; i <= mmin; i++) {  // column modification
                                p = x * a[i][k] + y * a[i][k + 1];
                                if (k != nn - 1) {
                                    p += z * a[i][k + 2];
                                    a[i][k + 2] -= p * r;
                                }
                                a[i][k + 1] -= p * q;
                                a[i][k] -= p;
                            }
                        }
                    }
                }
            }
        } while (l < nn - 1);
    }
    return 0;
}

cv::Mat eigc(cv::Mat& X) {
    const int n = X.cols;
    // Only a square X is accepted. An empty 0 x 0 X, of any type, passes through to a 0 x 2
    // result.
    if (X.rows != n) raiseVerbatim("eigc: X not symmetric!\n", CV_Func, __FILE__, __LINE__);
    if (n > 0 && X.type() != CV_64F) DT_RAISE("eigc: X must be a matrix of 64-bit floating point");

    // The leading zero row and column give the routines their 1-based indices, and all the work
    // happens on this copy.
    cv::Mat a = cv::Mat::zeros(n + 1, n + 1, CV_64F);
    if (n > 0) X.copyTo(a(cv::Rect(1, 1, n, n)));
    std::vector<double> wr(n + 1), wi(n + 1);

    elmhes(a, n);
    cv::Mat W(n, 2, CV_64F);
    // hqr fails only after too many steps on one block; eigc then raises rather than return some
    // eigenvalues without the rest.
    if (hqr(a, n, wr, wi) != 0) DT_RAISE("No other methods to try");
    // wr and wi are filled from index 1, so result row i takes index i+1.
    for (int i = 0; i < n; i++) {
        W.at<double>(i, 0) = wr[i + 1];
        W.at<double>(i, 1) = wi[i + 1];
    }
    return W;
}

cv::Mat eigc_abs(cv::Mat& W) {
    cv::Mat out(W.rows, 1, CV_64F);
    for (int i = 0; i < W.rows; i++) {
        const double re = W.at<double>(i, 0), im = W.at<double>(i, 1);
        // Assumes the n x 2 CV_64F layout of eigc; for example, 3 and -4 give 5.
        out.at<double>(i) = std::sqrt(re * re + im * im);
    }
    return out;
}
