/*
 * Turns the options of a dynamic texture into text and into bytes. operator<< prints the one-line
 * form from dump, and dump_matlab writes a short MATLAB script. writeToMemory stores n, m and the
 * three kinds as named fields through MemRecordWriter. readFromMemory reads them back through
 * MemRecordReader.
 */
#include "dytex/DytexOptions.h"

#include "utils/MemRecordReader.h"
#include "utils/MemRecordWriter.h"
#include "utils/raise.h"

DytexOptions::DytexOptions(int n, int m, CovMatrix::cov_type Ropt, CovMatrix::cov_type Sopt,
                           Ymean_type Yopt)
    : n(n), m(m), Ropt(Ropt), Sopt(Sopt), Yopt(Yopt) {}

void DytexOptions::dump(std::ostream& output) const {
    output << "DytexOptions (n=" << n << "; " << "m=" << m << "; "
           << "Ropt=" << CovMatrix::cov_type_to_string(Ropt) << "; "
           << "Sopt=" << CovMatrix::cov_type_to_string(Sopt) << "; "
           << "Yopt=" << Ymean_type_to_string(Yopt) << ")";
}

void DytexOptions::dump_matlab(std::ostream& output) const {
    output << "clear opt;\n";
    output << "opt.n=" << n << ";\n";
    output << "opt.Ropt='" << CovMatrix::cov_type_to_string(Ropt) << "';\n";
    output << "opt.Sopt='" << CovMatrix::cov_type_to_string(Sopt) << "';\n";
    // Only NONZERO_YMEAN gives 1; any other value gives 0. The script never sets m.
    output << "opt.Ymean=" << (Yopt == NONZERO_YMEAN ? 1 : 0) << ";\n";
    // This line is the same every time and comes from no field.
    output << "opt.Sest='init';\n";
}

std::string DytexOptions::Ymean_type_to_string(Ymean_type Yopt) {
    switch (Yopt) {
        case ZERO_YMEAN: return "0";
        case NONZERO_YMEAN: return "non-0";
    }
    // Reached only when Yopt matches neither enumerator, because the switch has no default.
    DT_RAISE("bad Yopt");
}

char* DytexOptions::writeToMemory(char* mptr) {
    MemRecordWriter w(mptr, "DytexOptions");
    w.writeInt("n", n);
    w.writeInt("m", m);
    w.writeEnum("Ropt", Ropt);
    w.writeEnum("Sopt", Sopt);
    w.writeEnum("Yopt", Yopt);
    return w.finish();
}

char* DytexOptions::readFromMemory(char* mptr, std::size_t len) {
    MemRecordReader r(mptr, len, "DytexOptions", "DytexOptions object not found!");
    // Fields may come in any order, and unknown names are skipped. A field that is missing leaves
    // its member as it was before the call.
    while (r.nextField()) {
        const std::string& f = r.fieldName();
        if (f == "n") {
            n = r.readInt();
        } else if (f == "m") {
            m = r.readInt();
        } else if (f == "Ropt") {
            Ropt = static_cast<CovMatrix::cov_type>(r.readEnum());
        } else if (f == "Sopt") {
            Sopt = static_cast<CovMatrix::cov_type>(r.readEnum());
        } else if (f == "Yopt") {
            Yopt = static_cast<Ymean_type>(r.readEnum());
        } else {
            r.skipField();
        }
    }
    return r.position();
}

std::ostream& operator<<(std::ostream& output, const DytexOptions& opt) {
    opt.dump(output);
    return output;
}
