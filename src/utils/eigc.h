#pragma once
#include <opencv2/core.hpp>
#include <vector>

// Eigenvalues of general (non-symmetric) real matrices.

// Reduces the 1-based working matrix a[1..n][1..n] (an (n+1) x (n+1) CV_64F matrix whose
// row and column 0 are unused) to upper Hessenberg form by elimination with pivoting.
// The multipliers are left below the subdiagonal.
void elmhes(cv::Mat& a, int n);

// All eigenvalues of the 1-based upper Hessenberg matrix a into wr[1..n] (real parts) and
// wi[1..n] (imaginary parts) by the double-shift QR algorithm; destroys `a`. Returns 0, or
// 1 after 1000 steps without deflating the next eigenvalue (a line goes to standard error).
int hqr(cv::Mat& a, int n, std::vector<double>& wr, std::vector<double>& wi);

// Eigenvalues of the square CV_64F matrix X as an n x 2 CV_64F matrix (real part, imaginary
// part), in the order of deflation: a complex pair fills two rows, negative imaginary part first.
cv::Mat eigc(cv::Mat& X);

// Magnitudes (n x 1) of the rows of an eigc result.
cv::Mat eigc_abs(cv::Mat& W);
