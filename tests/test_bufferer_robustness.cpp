// The container reader on damaged files: every truncation and every corrupted size or
// count must raise promptly, never return garbage, hang or allocate beyond the file.
#include "bufferer/Bufferer.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/BuffererTestUtil.h"
#include "support/TempDir.h"

using namespace dttest;

namespace {

// Every primitive, point and matrix record kind once, written and read in one order.
void writeSample(Bufferer& b) {
    b.write("K", 3);
    b.write("alpha", 0.5);
    b.write("opt", static_cast<unsigned char>(2));
    b.write("flag", true);
    b.write("ints", std::vector<int>{1, 2, 3});
    b.write("reals", std::vector<double>{0.25, 0.75});
    b.write("mask", std::vector<bool>{true, false});
    b.write("names", std::vector<std::string>{"a", "bc"});
    b.write("locyx", std::vector<cv::Point2i>{{1, 2}});
    b.write("pts", std::vector<cv::Point3i>{{1, 2, 3}});
    b.write("hist", std::vector<std::vector<int>>{{1, 2}, {}});
    b.write("prec", std::vector<std::vector<double>>{{0.5}});
    b.write(cv::Point3i(4, 5, 6));
    b.write("A", cv::Mat((cv::Mat_<double>(2, 2) << 1, 2, 3, 4)));
    const int sz[3] = {2, 1, 2};
    b.write("vol", cv::Mat(3, sz, CV_8U, cv::Scalar(7)));
    b.write("Ymean", cv::Mat());
    b.write("list", std::vector<cv::Mat>{cv::Mat::eye(2, 2, CV_64F), cv::Mat()});
}

void readSample(Bufferer& b) {
    int k;
    double a;
    unsigned char o;
    bool f;
    std::vector<int> ints;
    std::vector<double> reals;
    std::vector<bool> mask;
    std::vector<std::string> names;
    std::vector<cv::Point2i> locyx;
    std::vector<cv::Point3i> pts;
    std::vector<std::vector<int>> hist;
    std::vector<std::vector<double>> prec;
    cv::Point3i p;
    cv::Mat A, vol, Ymean;
    std::vector<cv::Mat> list;
    b.read("K", k);
    b.read("alpha", a);
    b.read("opt", o);
    b.read("flag", f);
    b.read("ints", ints);
    b.read("reals", reals);
    b.read("mask", mask);
    b.read("names", names);
    b.read("locyx", locyx);
    b.read("pts", pts);
    b.read("hist", hist);
    b.read("prec", prec);
    b.read(p);
    b.read("A", A);
    b.read("vol", vol);
    b.read("Ymean", Ymean);
    b.read("list", list);
}

// Offsets of the size fields: each follows a "1.0" NUL version. No value in the sample
// contains those four bytes.
std::vector<size_t> sizeFieldOffsets(const Bytes& file) {
    std::vector<size_t> offsets;
    const Bytes version("1.0\0", 4);
    for (size_t at = file.find(version); at != Bytes::npos; at = file.find(version, at + 1))
        offsets.push_back(at + 4);
    return offsets;
}

}  // namespace

TEST(BuffererRobustness, SampleReadsBackWhole) {
    TempDir tmp;
    const Bytes file = writeContainer(tmp.file("f"), writeSample);
    EXPECT_NO_THROW(readContainer(tmp.file("f"), readSample));
    EXPECT_EQ(sizeFieldOffsets(file).size(), 42u);  // one per record, nested ones included
}

TEST(BuffererRobustness, EveryTruncationRaises) {
    TempDir tmp;
    const Bytes file = writeContainer(tmp.file("f"), writeSample);
    for (size_t len = 0; len < file.size(); ++len) {
        writeFileBytes(tmp.file("cut"), file.substr(0, len));
        EXPECT_THROW(readContainer(tmp.file("cut"), readSample), cv::Exception) << "length " << len;
    }
}

TEST(BuffererRobustness, CorruptSizeFieldsRaise) {
    TempDir tmp;
    const Bytes file = writeContainer(tmp.file("f"), writeSample);
    for (size_t at : sizeFieldOffsets(file)) {
        for (std::int32_t bad : {-1, 0, 0x7FFFFFFF}) {
            Bytes damaged = file;
            damaged.replace(at, 4, i32(bad));
            writeFileBytes(tmp.file("bad"), damaged);
            EXPECT_THROW(readContainer(tmp.file("bad"), readSample), cv::Exception)
                << "size field at " << at << " set to " << bad;
        }
    }
}

TEST(BuffererRobustness, CorruptCountsRaiseBeforeAllocating) {
    // Each list record of the sample with its count replaced: negative, one too many, or
    // huge. The reader must refuse before allocating for the count.
    TempDir tmp;
    const Bytes file = writeContainer(tmp.file("f"), writeSample);
    for (const std::string name : {"ints", "reals", "mask", "names", "locyx", "pts", "hist", "list"}) {
        SCOPED_TRACE(name);
        const size_t countAt = file.find(name + '\0') + name.size() + 1 + 8;
        std::int32_t stored;
        std::memcpy(&stored, file.data() + countAt, 4);
        ASSERT_TRUE(stored >= 1 && stored <= 3) << "not a count: " << stored;
        for (std::int32_t bad : {-1, stored + 1, 0x7FFFFFFF}) {
            Bytes damaged = file;
            damaged.replace(countAt, 4, i32(bad));
            writeFileBytes(tmp.file("bad"), damaged);
            EXPECT_THROW(readContainer(tmp.file("bad"), readSample), cv::Exception) << "count " << bad;
        }
    }
}

TEST(BuffererRobustness, StringsAreBoundedByTheirRecord) {
    // A string whose NUL is missing must not run on into the next record.
    TempDir tmp;
    writeFileBytes(tmp.file("f"), record("names", i32(1) + "abc") + intRecord("K", 0));
    std::vector<std::string> names;
    EXPECT_TRUE(raisesCv([&] { readContainer(tmp.file("f"), [&](Bufferer& b) { b.read("names", names); }); },
                         cv::Error::StsBackTrace, "Unterminated string"));
}
