#pragma once
#include <cstddef>
#include <ostream>
#include <string>

#include "stats/CovMatrix.h"

// Shape and noise structure of a dynamic texture.
class DytexOptions {
public:
    enum Ymean_type : int { ZERO_YMEAN = 0, NONZERO_YMEAN = 1 };

    int n = 0;                                   // state dimension
    int m = 0;                                   // observation dimension (pixels per frame)
    CovMatrix::cov_type Ropt = CovMatrix::COV_FULL;  // kind of the observation noise R
    CovMatrix::cov_type Sopt = CovMatrix::COV_FULL;  // kind of the initial state covariance S0
    Ymean_type Yopt = ZERO_YMEAN;                // mean mode

    DytexOptions(int n, int m, CovMatrix::cov_type Ropt, CovMatrix::cov_type Sopt, Ymean_type Yopt);
    // Zero dimensions and valid kinds: a target for assignment or reading a record.
    DytexOptions() = default;
    virtual ~DytexOptions() = default;
    DytexOptions(const DytexOptions&) = default;
    DytexOptions& operator=(const DytexOptions&) = default;

    // "DytexOptions (n=..; m=..; Ropt=..; Sopt=..; Yopt=..)" without a newline.
    virtual void dump(std::ostream& output) const;
    // A MATLAB script that sets the main values in a structure `opt`.
    virtual void dump_matlab(std::ostream& output) const;

    // "0" or "non-0".
    static std::string Ymean_type_to_string(Ymean_type Yopt);

    // Record form in a byte buffer; the writer needs 91 bytes.
    char* writeToMemory(char* mptr);
    // Reads a record from the `len` bytes at `mptr`; returns the position behind it.
    char* readFromMemory(char* mptr, std::size_t len);
};

std::ostream& operator<<(std::ostream& output, const DytexOptions& opt);
