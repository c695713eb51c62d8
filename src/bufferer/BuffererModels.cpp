// Records of the model classes: options, regularisation options, covariance, dynamic
// texture and mixture. Enumerated members are one-byte records.
#include "bufferer/Bufferer.h"

#include "dytex/Dytex.h"
#include "dytex/DytexMix.h"
#include "dytex/DytexOptions.h"
#include "dytex/DytexRegOptions.h"
#include "dytex/ModelValues.h"
#include "stats/CovMatrix.h"
#include "utils/raise.h"

namespace {

unsigned char byteOf(int enumerator) { return static_cast<unsigned char>(enumerator); }

// Largest enumerator of each stored enumeration.
const int kMaxCovType = CovMatrix::COV_IID;
const int kMaxCovRegType = CovMatrix::COV_REG_ADD;
const int kMaxYmeanType = DytexOptions::NONZERO_YMEAN;

// Bytes of one "alpha" record: "alpha" NUL, version, size and a double.
const std::size_t kAlphaRecord = 6 + 4 + 4 + 8;

}  // namespace

void Bufferer::write(const DytexOptions& opt) {
    const long pos = writeHeader("DytexOptions");
    write("n", opt.n);
    write("m", opt.m);
    write("Ropt", byteOf(opt.Ropt));
    write("Sopt", byteOf(opt.Sopt));
    write("Yopt", byteOf(opt.Yopt));
    writeSize(pos);
}

void Bufferer::read(DytexOptions& opt) {
    readHeader("DytexOptions", true);
    read("n", opt.n);
    read("m", opt.m);
    opt.Ropt = static_cast<CovMatrix::cov_type>(readEnum("Ropt", kMaxCovType));
    opt.Sopt = static_cast<CovMatrix::cov_type>(readEnum("Sopt", kMaxCovType));
    opt.Yopt = static_cast<DytexOptions::Ymean_type>(readEnum("Yopt", kMaxYmeanType));
    readEnd();
}

void Bufferer::write(const DytexRegOptions& opt) {
    const long pos = writeHeader("DytexRegOptions");
    write("Ropt", byteOf(opt.Ropt));
    write("Qopt", byteOf(opt.Qopt));
    write("Sopt", byteOf(opt.Sopt));
    write("Aopt", byteOf(opt.Aopt));
    write("Rval", opt.Rval);
    write("Qval", opt.Qval);
    write("Sval", opt.Sval);
    write("Aval", opt.Aval);
    writeSize(pos);
}

void Bufferer::read(DytexRegOptions& opt) {
    readHeader("DytexRegOptions", true);
    opt.Ropt = static_cast<CovMatrix::cov_reg_type>(readEnum("Ropt", kMaxCovRegType));
    opt.Qopt = static_cast<CovMatrix::cov_reg_type>(readEnum("Qopt", kMaxCovRegType));
    opt.Sopt = static_cast<CovMatrix::cov_reg_type>(readEnum("Sopt", kMaxCovRegType));
    opt.Aopt = static_cast<CovMatrix::cov_reg_type>(readEnum("Aopt", kMaxCovRegType));
    read("Rval", opt.Rval);
    read("Qval", opt.Qval);
    read("Sval", opt.Sval);
    read("Aval", opt.Aval);
    readEnd();
}

void Bufferer::write(const CovMatrix& cov) {
    const long pos = writeHeader("CovMatrix");
    write("n", cov.n);
    write("covopt", byteOf(cov.covopt));
    write("regopt", byteOf(cov.regopt));
    write("regval", cov.regval);
    write("mtx", cov.mtx);
    writeSize(pos);
}

void Bufferer::read(CovMatrix& cov) {
    readHeader("CovMatrix", true);
    read("n", cov.n);
    cov.covopt = static_cast<CovMatrix::cov_type>(readEnum("covopt", kMaxCovType));
    cov.regopt = static_cast<CovMatrix::cov_reg_type>(readEnum("regopt", kMaxCovRegType));
    read("regval", cov.regval);
    read("mtx", cov.mtx);
    readEnd();
    // A square root built for the previous contents would sample from the wrong
    // covariance; a copy never carries the cache, so assigning one drops it.
    cov = CovMatrix(cov);
}

namespace {

// The fields of a "Dytex" record in their stored order, one list for the writer and the
// reader: field(member) for a nested record, field(name, member) for the others.
template <class Texture, class Field>
void dytexFields(Texture& dt, Field&& field) {
    field(dt.dtopt);
    field("Ymean", dt.Ymean);
    field("A", dt.A);
    field("C", dt.C);
    field("mu0", dt.mu0);
    field(dt.R);
    field(dt.Q);
    field(dt.S0);
    // Both frame sizes are stored under the name "vrows"; readers expect exactly that.
    field("vrows", dt.vrows);
    field("vrows", dt.vcols);
}

}  // namespace

void Bufferer::write(const Dytex& dt) {
    const long pos = writeHeader("Dytex");
    dytexFields(dt, [this](const auto&... f) { write(f...); });
    writeSize(pos);
}

void Bufferer::read(Dytex& dt) {
    readModel(dt);
    // A model whose values no learning gives is refused where it is read, with its file.
    const std::string fault = dytexValueFault(dt);
    if (!fault.empty()) DT_RAISE(withPath(fault));
}

void Bufferer::readModel(Dytex& dt) {
    readHeader("Dytex", true);
    dytexFields(dt, [this](auto&... f) { read(f...); });
    readEnd();
    // A model read from a file holds learned parameters: it is not a blank component, and
    // any HEM cache the target held belongs to other parameters.
    dt.isempty = false;
    dt.isCvs = false;
    dt.Cvs.release();
}

void Bufferer::write(const DytexMix& dtm) {
    // The record holds one component per weight; anything else could not be read back.
    CV_Assert(dtm.dt.size() == dtm.alpha.size());
    const long pos = writeHeader("DytexMix");
    write(dtm.opt);
    write("K", static_cast<int>(dtm.alpha.size()));
    for (double a : dtm.alpha) write("alpha", a);
    for (const Dytex& d : dtm.dt) write(d);
    write("classes", dtm.classes);
    writeSize(pos);
}

void Bufferer::read(DytexMix& dtm) {
    readHeader("DytexMix", true);
    read(dtm.opt);
    int K = 0;
    read("K", K);
    if (K < 0 || static_cast<std::int64_t>(K) > remaining() / static_cast<std::int64_t>(kAlphaRecord))
        DT_RAISE(withPath(cv::format("Bad number of components %d in mixture", K)));
    dtm.alpha.clear();
    for (int k = 0; k < K; ++k) {
        double a = 0;
        read("alpha", a);
        dtm.alpha.push_back(a);
    }
    // Filters built before the load would refer to components that no longer exist.
    dtm.kfb.clear();
    dtm.dt.clear();
    for (int k = 0; k < K; ++k) {
        Dytex d;
        readModel(d);
        dtm.dt.push_back(d);
    }
    dtm.classes.clear();
    read("classes", dtm.classes);
    readEnd();
    const std::string fault = mixtureValueFault(dtm);
    if (!fault.empty()) DT_RAISE(withPath(fault));
}
