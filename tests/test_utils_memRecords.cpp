/*
 * Checks the binary record format that the covariance and options types share. A record is a
 * NUL-terminated name, a NUL-terminated version, a 32-bit payload size and then the payload, and
 * the payload is a run of fields laid out the same way. A local byte builder writes records
 * without the library's writer, so the tests can pin exact offsets, feed in reordered, unknown or
 * damaged fields, and compare bytes with what writeToMemory produces. Readers must return the end
 * of what they consumed, raise an OpenCV error with code -1 on a bad name, version or size, and
 * leave members of absent or failing fields unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dytex/DytexOptions.h"
#include "stats/CovMatrix.h"
#include "support/CvErrorCheck.h"
#include "support/NaiveLinAlg.h"
#include "utils/memRecords.h"

namespace {

// Builds records byte by byte, independently of the library's writer.
class Bytes {
public:
    Bytes& text(const char* s) {
        // Copies the terminating NUL too, so "1.0" takes 4 bytes and "CovMatrix" takes 10, as the
        // offsets in the tests assume.
        b_.insert(b_.end(), s, s + std::strlen(s) + 1);
        return *this;
    }
    // Values are copied in host byte order, byte for byte, with no padding between them.
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& u8(uint8_t v) { return raw(&v, 1); }
    Bytes& f64(double v) { return raw(&v, 8); }
    // Writes only the field header. The caller appends exactly size payload bytes, or a different
    // number on purpose to build a damaged record.
    Bytes& field(const char* name, int32_t size) { return text(name).text("1.0").i32(size); }
    Bytes& append(const Bytes& o) {
        b_.insert(b_.end(), o.b_.begin(), o.b_.end());
        return *this;
    }
    // name, "1.0", payload size, payload
    static Bytes record(const char* name, const Bytes& payload, const char* version = "1.0") {
        Bytes r;
        // The size counts only the payload, not the name, version or size bytes: a CovMatrix
        // record of 147 bytes minus its 18-byte header gives 129.
        r.text(name).text(version).i32(static_cast<int32_t>(payload.size())).append(payload);
        return r;
    }
    // A matrix field: name, version, then the matrix record.
    Bytes& matrixField(const char* name, const cv::Mat& m) {
        // The field size is the 16-byte matrix header (type, rows, cols, element size) plus 8
        // bytes per element, e.g. 16 + 8 * 2 * 2 = 48 for a 2 x 2 matrix. Elements follow in
        // row-major order.
        field(name, 16 + 8 * m.rows * m.cols).i32(CV_64F).i32(m.rows).i32(m.cols).i32(8);
        for (int i = 0; i < m.rows; i++)
            for (int j = 0; j < m.cols; j++) f64(m.at<double>(i, j));
        return *this;
    }
    size_t size() const { return b_.size(); }
    char* data() { return b_.data(); }
    // Public so that tests can compare the raw bytes with a written buffer.
    std::vector<char> b_;

private:
    Bytes& raw(const void* p, size_t n) {
        const char* c = static_cast<const char*>(p);
        b_.insert(b_.end(), c, c + n);
        return *this;
    }
};

int32_t i32At(const std::vector<char>& b, size_t pos) {
    int32_t v;
    // Uses memcpy rather than a pointer cast because fields sit at unaligned offsets such as 43 or
    // 79.
    std::memcpy(&v, b.data() + pos, 4);
    return v;
}
double f64At(const std::vector<char>& b, size_t pos) {
    double v;
    std::memcpy(&v, b.data() + pos, 8);
    return v;
}

CovMatrix fullCov2() {
    CovMatrix c(2, CovMatrix::COV_FULL);
    c.mtx = (cv::Mat_<double>(2, 2) << 2, 0.5, 0.5, 1);
    c.setRegularizer(CovMatrix::COV_REG_MIN, 0.01);
    return c;
}

// A covariance record with the five fields in the written order.
Bytes covPayload(const cv::Mat& m, int n, uint8_t kind) {
    Bytes p;
    // covopt and regopt take one byte each and regval takes eight, matching the writer's widths.
    // Only n and the covariance kind change between callers.
    p.field("n", 4).i32(n).field("covopt", 1).u8(kind).field("regopt", 1).u8(2).field("regval", 8).f64(0.5);
    p.matrixField("mtx", m);
    return p;
}

}  // namespace

TEST(MemRecords, CovarianceByteLayout) {
    CovMatrix c = fullCov2();
    std::vector<char> buf(200, 'x');
    char* end = c.writeToMemory(buf.data());
    // 18 bytes of record header plus 129 of payload. The buffer is prefilled with 'x', so any byte
    // written past the record would show at offset 147.
    ASSERT_EQ(end - buf.data(), 147);
    EXPECT_EQ(std::string(buf.data()), "CovMatrix");
    EXPECT_EQ(std::string(buf.data() + 10), "1.0");
    // A field header takes the name length plus 1, then 4 bytes of version and 4 of size: "n\0"
    // sits at 18, "1.0\0" at 20, the size at 24 and the value at 28.
    EXPECT_EQ(i32At(buf, 14), 129);
    EXPECT_EQ(std::string(buf.data() + 18), "n");
    EXPECT_EQ(i32At(buf, 24), 4);
    EXPECT_EQ(i32At(buf, 28), 2);
    EXPECT_EQ(std::string(buf.data() + 32), "covopt");
    EXPECT_EQ(i32At(buf, 43), 1);
    EXPECT_EQ(buf[47], CovMatrix::COV_FULL);
    EXPECT_EQ(std::string(buf.data() + 48), "regopt");
    EXPECT_EQ(buf[63], CovMatrix::COV_REG_MIN);
    EXPECT_EQ(std::string(buf.data() + 64), "regval");
    EXPECT_EQ(i32At(buf, 75), 8);
    // 0.01 is the regularizer value set in fullCov2.
    EXPECT_EQ(f64At(buf, 79), 0.01);
    EXPECT_EQ(std::string(buf.data() + 87), "mtx");
    EXPECT_EQ(std::string(buf.data() + 91), "1.0");
    EXPECT_EQ(i32At(buf, 95), 48);
    EXPECT_EQ(i32At(buf, 99), CV_64F);
    EXPECT_EQ(i32At(buf, 103), 2);
    EXPECT_EQ(i32At(buf, 107), 2);
    EXPECT_EQ(i32At(buf, 111), 8);
    const double elems[] = {2, 0.5, 0.5, 1};
    for (int i = 0; i < 4; i++) EXPECT_EQ(f64At(buf, 115 + 8 * i), elems[i]);
    EXPECT_EQ(buf[147], 'x') << "nothing written behind the record";

    // The same bytes as an independently built record.
    Bytes p;
    // The literal bytes 0 and 1 stand where the checks above expect COV_FULL and COV_REG_MIN, so
    // this comparison holds only while those values are 0 and 1.
    p.field("n", 4).i32(2).field("covopt", 1).u8(0).field("regopt", 1).u8(1).field("regval", 8).f64(0.01);
    p.matrixField("mtx", c.mtx);
    const Bytes want = Bytes::record("CovMatrix", p);
    EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + 147), want.b_);
}

TEST(MemRecords, CovarianceRoundTripForEveryKind) {
    struct Case {
        int n;
        CovMatrix::cov_type kind;
        // 115 is the offset of the first matrix element, followed by 8 bytes per stored element. A
        // full 3 x 3 stores 9 elements and a diagonal stores 3. An iid covariance stores one
        // whatever n is, so n = 50 still gives 123.
        size_t length;
    } cases[] = {{3, CovMatrix::COV_FULL, 115 + 72}, {3, CovMatrix::COV_DIAG, 115 + 24},
                 {3, CovMatrix::COV_IID, 123},       {50, CovMatrix::COV_IID, 123}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        CovMatrix src(c.n, c.kind);
        cv::randu(src.mtx, 0, 1);
        src.setRegularizer(CovMatrix::COV_REG_ADD, 0.25);
        std::vector<char> buf(c.length);
        // The buffer is exactly length bytes, so writing any further would overrun it.
        ASSERT_EQ(src.writeToMemory(buf.data()), buf.data() + c.length);
        CovMatrix dst;
        EXPECT_EQ(dst.readFromMemory(buf.data(), buf.size()), buf.data() + c.length);
        EXPECT_EQ(dst.n, c.n);
        EXPECT_EQ(dst.covopt, c.kind);
        EXPECT_EQ(dst.regopt, CovMatrix::COV_REG_ADD);
        EXPECT_EQ(dst.regval, 0.25);
        EXPECT_EQ(dttest::maxAbsDiff(dst.mtx, src.mtx), 0);
    }
}

TEST(MemRecords, OptionsLayoutAndRoundTrip) {
    DytexOptions opt(10, 49, CovMatrix::COV_IID, CovMatrix::COV_DIAG, DytexOptions::NONZERO_YMEAN);
    std::vector<char> buf(91);
    // "DytexOptions\0" takes 13 bytes, the version runs to 16 and the size sits at 17, with 70
    // payload bytes from 21. A one-byte option field takes name + 4 + 4 + 1 bytes, so the byte of
    // "Ropt" lands at 62.
    ASSERT_EQ(opt.writeToMemory(buf.data()), buf.data() + 91);
    EXPECT_EQ(std::string(buf.data()), "DytexOptions");
    EXPECT_EQ(i32At(buf, 17), 70);
    EXPECT_EQ(std::string(buf.data() + 21), "n");
    EXPECT_EQ(i32At(buf, 31), 10);
    EXPECT_EQ(std::string(buf.data() + 35), "m");
    EXPECT_EQ(i32At(buf, 45), 49);
    EXPECT_EQ(std::string(buf.data() + 49), "Ropt");
    EXPECT_EQ(buf[62], CovMatrix::COV_IID);
    EXPECT_EQ(std::string(buf.data() + 63), "Sopt");
    EXPECT_EQ(buf[76], CovMatrix::COV_DIAG);
    EXPECT_EQ(std::string(buf.data() + 77), "Yopt");
    EXPECT_EQ(buf[90], DytexOptions::NONZERO_YMEAN);

    DytexOptions back;
    EXPECT_EQ(back.readFromMemory(buf.data(), buf.size()), buf.data() + 91);
    EXPECT_EQ(back.n, 10);
    EXPECT_EQ(back.m, 49);
    EXPECT_EQ(back.Ropt, CovMatrix::COV_IID);
    EXPECT_EQ(back.Sopt, CovMatrix::COV_DIAG);
    EXPECT_EQ(back.Yopt, DytexOptions::NONZERO_YMEAN);
}

TEST(MemRecords, UnknownFieldsSkippedAndOrderFree) {
    const cv::Mat m = (cv::Mat_<double>(3, 1) << 1, 2, 3);
    // An unknown 12-byte field between regval and mtx; fields otherwise reordered.
    Bytes p;
    // "future" is not a known field, so its 12 declared bytes must be skipped by size. regopt is
    // left out entirely.
    p.field("regval", 8).f64(0.5).field("future", 12).i32(7).i32(8).i32(9);
    p.matrixField("mtx", m).field("covopt", 1).u8(CovMatrix::COV_DIAG).field("n", 4).i32(3);
    Bytes rec = Bytes::record("CovMatrix", p);
    CovMatrix c;
    EXPECT_EQ(c.readFromMemory(rec.data(), rec.size()), rec.data() + rec.size());
    EXPECT_EQ(c.n, 3);
    EXPECT_EQ(c.covopt, CovMatrix::COV_DIAG);
    EXPECT_EQ(c.regopt, CovMatrix::COV_REG_NONE) << "absent field keeps its value";
    EXPECT_EQ(c.regval, 0.5);
    EXPECT_EQ(dttest::maxAbsDiff(c.mtx, m), 0);

    // Without regval, regval stays; the stored matrix goes into existing storage of its shape.
    Bytes q;
    q.field("n", 4).i32(3).matrixField("mtx", 2 * m);
    Bytes rec2 = Bytes::record("CovMatrix", q);
    // A cv::Mat copy shares the data buffer, so a read into the existing storage shows through
    // shared: 2 * 3 = 6 at index 2.
    cv::Mat shared = c.mtx;
    c.readFromMemory(rec2.data(), rec2.size());
    EXPECT_EQ(c.regval, 0.5);
    EXPECT_EQ(shared.at<double>(2), 6) << "written into the existing storage";

    // Options: an unknown field, then the known ones.
    Bytes o;
    // The 3-byte payload is "hi" with its NUL. Ropt, Sopt and Yopt are absent and keep the
    // constructor's values.
    o.field("comment", 3).text("hi").field("m", 4).i32(9).field("n", 4).i32(2);
    Bytes rec3 = Bytes::record("DytexOptions", o);
    DytexOptions opt(1, 1, CovMatrix::COV_FULL, CovMatrix::COV_FULL, DytexOptions::NONZERO_YMEAN);
    opt.readFromMemory(rec3.data(), rec3.size());
    EXPECT_EQ(opt.n, 2);
    EXPECT_EQ(opt.m, 9);
    EXPECT_EQ(opt.Yopt, DytexOptions::NONZERO_YMEAN);
}

TEST(MemRecords, NameAndVersionChecks) {
    const cv::Mat m = cv::Mat::ones(1, 1, CV_64F);
    struct Case {
        Bytes rec;
        const char* err;
    } cases[] = {
        {Bytes::record("CovMatrix", covPayload(m, 4, 2), "2.0"), "Invalid Version of Decoder"},
        {Bytes::record("Covariance", covPayload(m, 4, 2)), "CovMatrix object not found!"},
        {Bytes::record("CovMatrix", Bytes().text("n").text("1.1").i32(4).i32(4)), "Invalid Version of Parameter"},
    };
    // Each case fails before any member changes: a record version other than 1.0, a different
    // record name, or a field version of 1.1. The default n of 0 therefore stays.
    for (Case& c : cases) {
        CovMatrix cov;
        EXPECT_CV_ERROR(cov.readFromMemory(c.rec.data(), c.rec.size()), -1, c.err);
        EXPECT_EQ(cov.n, 0) << c.err;
    }
    Bytes wrong = Bytes::record("CovMatrix", covPayload(m, 4, 2));
    DytexOptions opt;
    // A CovMatrix record given to the options reader fails on the name check.
    EXPECT_CV_ERROR(opt.readFromMemory(wrong.data(), wrong.size()), -1, "DytexOptions object not found!");
}

// Damaged records raise an error and never read outside the buffer (checked by the
// sanitizer build); the member of the failing field keeps its value.
TEST(MemRecords, BadSizesAreRejected) {
    const cv::Mat m = (cv::Mat_<double>(2, 1) << 1, 2);
    // good is a valid record. The cases below either cut it short or replace its payload with one
    // malformed field.
    Bytes good = Bytes::record("CovMatrix", covPayload(m, 2, 1));
    // n is a known 4-byte field, so a field that declares 8 bytes must be rejected.
    Bytes wrongWidth = Bytes::record("CovMatrix", Bytes().field("n", 8).i32(5).i32(0));
    Bytes tooLongField = Bytes::record("CovMatrix", Bytes().field("skipme", 1000).i32(1));
    Bytes negativeField = Bytes::record("CovMatrix", Bytes().field("skipme", -8).i32(1).i32(1));
    // The field size says 40 bytes, the 2 x 1 matrix takes 32.
    Bytes matrixSizeDisagrees = Bytes::record(
        "CovMatrix", Bytes().field("mtx", 40).i32(CV_64F).i32(2).i32(1).i32(8).f64(1).f64(2).f64(3));
    // Rows of -1, with a field size that covers only the 16-byte header.
    Bytes negativeRows = Bytes::record("CovMatrix", Bytes().field("mtx", 16).i32(CV_64F).i32(-1).i32(1).i32(8));
    // The matrix would have 2^20 x 2^20 elements while the field holds only the header, so the
    // elements would lie far past the buffer.
    Bytes hugeMatrix = Bytes::record("CovMatrix", Bytes().field("mtx", 16).i32(CV_64F).i32(1 << 20).i32(1 << 20).i32(8));
    Bytes negativeRecord = good;
    // Overwrites the payload size at offset 14 with all-one bytes, which gives a negative size.
    std::memcpy(negativeRecord.data() + 14, "\xff\xff\xff\xff", 4);
    // The payload is four bytes, none of them zero, so the field name has no terminating NUL
    // inside the record.
    Bytes unterminatedName = Bytes::record("CovMatrix", Bytes().i32(0x41414141));

    struct Case {
        const char* what;
        Bytes* rec;
        size_t len;
    } cases[] = {
        {"buffer shorter than the record", &good, good.size() - 5},
        {"buffer shorter than the name", &good, 4},
        {"buffer ends inside the version", &good, 12},
        {"negative record size", &negativeRecord, negativeRecord.size()},
        {"known field with a wrong width", &wrongWidth, wrongWidth.size()},
        {"field larger than what remains", &tooLongField, tooLongField.size()},
        {"negative field size", &negativeField, negativeField.size()},
        {"matrix field size disagrees with the matrix", &matrixSizeDisagrees, matrixSizeDisagrees.size()},
        {"negative matrix rows", &negativeRows, negativeRows.size()},
        {"matrix elements past the field", &hugeMatrix, hugeMatrix.size()},
        {"field name without its end", &unterminatedName, unterminatedName.size()},
    };
    // For the cut-short cases, 4 bytes end inside "CovMatrix", 12 ends inside the version at bytes
    // 10 to 13, and size - 5 drops the tail of the matrix elements.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Copy exactly len bytes into their own allocation so any overrun is caught.
        std::vector<char> exact(c.rec->b_.begin(), c.rec->b_.begin() + c.len);
        // A 2 x 1 diagonal store filled with 7 shows whether a failing read touched the existing
        // matrix or n.
        CovMatrix cov(2, CovMatrix::COV_DIAG);
        cov.mtx.setTo(7);
        EXPECT_CV_ERROR(cov.readFromMemory(exact.data(), exact.size()), -1, dttest::containing());
        // cv::Size takes width first, so (1, 2) means 2 rows by 1 column.
        EXPECT_EQ(cov.mtx.size(), cv::Size(1, 2));
        EXPECT_EQ(cov.mtx.at<double>(0), 7);
        EXPECT_EQ(cov.n, 2);
    }
}

TEST(MemRecords, MatrixRecords) {
    // A view is written through its row step.
    cv::Mat big = dttest::randomNormal(4, 5, 3);
    // A 2 x 3 view whose rows sit 5 doubles apart in big. Only its 6 elements are written.
    cv::Mat view = big(cv::Rect(1, 1, 3, 2));
    // A 4-byte size prefix, the 16-byte header and 6 * 8 element bytes. The prefix holds 16 + 48 =
    // 64.
    std::vector<char> buf(4 + 16 + 48);
    ASSERT_EQ(writeMatrix(buf.data(), view), buf.data() + buf.size());
    EXPECT_EQ(i32At(buf, 0), 64);
    cv::Mat back;
    // readMatrix starts after the size prefix and takes the remaining length as its bound.
    EXPECT_EQ(readMatrix(buf.data() + 4, buf.size() - 4, back), buf.data() + buf.size());
    EXPECT_EQ(dttest::maxAbsDiff(back, view), 0);

    // An empty matrix is a 20-byte record and reads back empty.
    cv::Mat empty;
    std::vector<char> e(20);
    ASSERT_EQ(writeMatrix(e.data(), empty), e.data() + 20);
    EXPECT_EQ(i32At(e, 0), 16);
    // Offset 16 holds the last header int, the element size, which is written as 0 for an empty
    // matrix.
    EXPECT_EQ(i32At(e, 16), 0);
    cv::Mat full = cv::Mat::ones(2, 2, CV_64F);
    // Reading an empty record into a 2 x 2 matrix leaves the matrix empty rather than keeping its
    // old shape.
    EXPECT_EQ(readMatrix(e.data() + 4, 16, full), e.data() + 20);
    EXPECT_TRUE(full.empty());

    // Only 64-bit floating-point matrices carry elements.
    cv::Mat f32 = cv::Mat::ones(2, 2, CV_32F);
    EXPECT_CV_ERROR(writeMatrix(buf.data(), f32), -1, "type not handled yet");
    Bytes floats;
    floats.i32(CV_32F).i32(1).i32(1).i32(4).i32(0);
    EXPECT_CV_ERROR(readMatrix(floats.data(), floats.size(), back), -1, "type not handled yet");
    // Writing this 0 x 3 byte matrix succeeds despite its non-double type, because it has no
    // elements, and it yields the 20-byte record.
    cv::Mat noElements(0, 3, CV_8U);
    std::vector<char> h(20);
    EXPECT_EQ(writeMatrix(h.data(), noElements), h.data() + 20);
}

TEST(MemRecords, ReadingACovarianceRefreshesSampling) {
    CovMatrix c(2, CovMatrix::COV_IID);
    c.mtx.at<double>(0) = 1;
    cv::RNG rng(8);
    cv::Mat X(2, 20000, CV_64F);
    c.randvec(X, rng);
    // The stored 1 x 1 matrix sets the iid variance to 25. n stays 2 because the record has no n
    // field.
    Bytes rec = Bytes::record("CovMatrix", Bytes().matrixField("mtx", cv::Mat(1, 1, CV_64F, cv::Scalar(25))));
    c.readFromMemory(rec.data(), rec.size());
    c.randvec(X, rng);
    // The second draw must use the new variance, so the mean square of 40000 samples should be
    // near 25 rather than the first call's 1.
    EXPECT_NEAR(X.dot(X) / X.total(), 25, 1.0);
}
