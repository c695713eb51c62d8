/*
 * Builds the regulariser kinds and values for R, Q and S0, with an extra A pair, and prints them
 * as text or as a MATLAB script. dump_matlab writes Q, then R, then S through dump_single, and a
 * kind of COV_REG_NONE writes nothing. Neither output ever shows the A pair.
 */
#include "dytex/DytexRegOptions.h"

#include <string>

#include "utils/raise.h"

DytexRegOptions::DytexRegOptions(CovMatrix::cov_reg_type Ropt, double Rval, CovMatrix::cov_reg_type Qopt,
                                 double Qval, CovMatrix::cov_reg_type Sopt, double Sval)
    : Ropt(Ropt), Qopt(Qopt), Sopt(Sopt), Rval(Rval), Qval(Qval), Sval(Sval) {}

DytexRegOptions::DytexRegOptions(CovMatrix::cov_reg_type Ropt, double Rval, CovMatrix::cov_reg_type Qopt,
                                 double Qval, CovMatrix::cov_reg_type Sopt, double Sval,
                                 CovMatrix::cov_reg_type Aopt, double Aval)
    : Ropt(Ropt), Qopt(Qopt), Sopt(Sopt), Aopt(Aopt), Rval(Rval), Qval(Qval), Sval(Sval), Aval(Aval) {}

// For example, (COV_REG_MIN, 1, 2, 3) gives R, Q and S0 the kind MIN with values 1, 2 and 3.
DytexRegOptions::DytexRegOptions(CovMatrix::cov_reg_type opt, double Rval, double Qval, double Sval)
    : Ropt(opt), Qopt(opt), Sopt(opt), Rval(Rval), Qval(Qval), Sval(Sval) {}

DytexRegOptions DytexRegOptions::none() {
    // Gives the same values as the default constructor.
    return DytexRegOptions(CovMatrix::COV_REG_NONE, 0, CovMatrix::COV_REG_NONE, 0, CovMatrix::COV_REG_NONE, 0);
}

namespace {
// The two script lines of one regulariser (letter L): "<name>.Lopt='m';" or 'a', then
// "<name>.Lreg=<value>;". Nothing for no regulariser.
void dump_single(std::ostream& output, const std::string& name, const std::string& letter,
                 CovMatrix::cov_reg_type kind, double value) {
    switch (kind) {
        case CovMatrix::COV_REG_NONE: return;
        case CovMatrix::COV_REG_MIN:
        case CovMatrix::COV_REG_ADD:
            // COV_REG_MIN is written as 'm' and COV_REG_ADD as 'a'. The value goes on its own line
            // after that.
            output << name << "." << letter << "opt=" << (kind == CovMatrix::COV_REG_MIN ? "'m';" : "'a';")
                   << "\n";
            output << name << "." << letter << "reg=" << value << ";" << "\n";
            return;
    }
    // Reached only for a kind outside the three the switch handles.
    DT_RAISE("blah");
}
}  // namespace

void DytexRegOptions::dump_matlab(std::ostream& output) const {
    output << "regopt = [];\n";
    // The order is Q, R, S, which differs from the R, Q, S order of operator<<.
    dump_single(output, "regopt", "Q", Qopt, Qval);
    dump_single(output, "regopt", "R", Ropt, Rval);
    dump_single(output, "regopt", "S", Sopt, Sval);
}

std::ostream& operator<<(std::ostream& output, const DytexRegOptions& opt) {
    // Prints every kind, even none, together with its value.
    output << "DytexRegOptions (" << "Rreg:" << CovMatrix::cov_reg_type_to_string(opt.Ropt) << "(" << opt.Rval
           << "); " << "Qreg:" << CovMatrix::cov_reg_type_to_string(opt.Qopt) << "(" << opt.Qval << "); "
           << "Sreg:" << CovMatrix::cov_reg_type_to_string(opt.Sopt) << "(" << opt.Sval << ")" << ")";
    return output;
}
