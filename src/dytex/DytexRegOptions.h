#pragma once
#include <ostream>

#include "stats/CovMatrix.h"

// Regulariser kinds and values a dynamic texture applies to R, Q and S0. The A pair is
// stored and copied but read by no operation of the model.
class DytexRegOptions {
public:
    CovMatrix::cov_reg_type Ropt = CovMatrix::COV_REG_NONE;
    CovMatrix::cov_reg_type Qopt = CovMatrix::COV_REG_NONE;
    CovMatrix::cov_reg_type Sopt = CovMatrix::COV_REG_NONE;
    CovMatrix::cov_reg_type Aopt = CovMatrix::COV_REG_NONE;
    double Rval = 0;
    double Qval = 0;
    double Sval = 0;
    double Aval = 0;

    // The A pair stays none and 0.
    DytexRegOptions(CovMatrix::cov_reg_type Ropt, double Rval, CovMatrix::cov_reg_type Qopt, double Qval,
                    CovMatrix::cov_reg_type Sopt, double Sval);
    DytexRegOptions(CovMatrix::cov_reg_type Ropt, double Rval, CovMatrix::cov_reg_type Qopt, double Qval,
                    CovMatrix::cov_reg_type Sopt, double Sval, CovMatrix::cov_reg_type Aopt, double Aval);
    // One kind for R, Q and S0 with three values; the A pair stays none and 0.
    DytexRegOptions(CovMatrix::cov_reg_type opt, double Rval, double Qval, double Sval);
    // Every kind none, every value 0.
    DytexRegOptions() = default;
    ~DytexRegOptions() = default;

    // No regularisation of R, Q and S0.
    static DytexRegOptions none();

    // "regopt = [];" then a kind and value line pair for each of Q, R and S that regularises.
    void dump_matlab(std::ostream& output) const;
};

// "DytexRegOptions (Rreg:<kind>(<val>); Qreg:<kind>(<val>); Sreg:<kind>(<val>))"
std::ostream& operator<<(std::ostream& output, const DytexRegOptions& opt);
