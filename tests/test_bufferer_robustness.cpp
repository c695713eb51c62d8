// The container reader on damaged files: every truncation and every corrupted size or
// count must raise promptly, never return garbage, hang or allocate beyond the file.
#include "bufferer/Bufferer.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/BuffererSample.h"
#include "support/BuffererTestUtil.h"
#include "support/TempDir.h"

using namespace dttest;

namespace {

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
    EXPECT_EQ(sizeFieldOffsets(file).size(), 48u);  // one per record, nested ones included
}

TEST(BuffererRobustness, EveryTruncationRaises) {
    TempDir tmp;
    const Bytes file = writeContainer(tmp.file("f"), writeSample);
    expectEveryTruncationRaises(file, tmp.file("cut"), readSample);
}

TEST(BuffererRobustness, CorruptSizeFieldsRaise) {
    TempDir tmp;
    const Bytes file = writeContainer(tmp.file("f"), writeSample);
    for (size_t at : sizeFieldOffsets(file)) {
        for (std::int32_t bad : {-1, 0, 0x7FFFFFFF}) {
            Bytes damaged = file;
            damaged.replace(at, 4, i32(bad));
            writeFileBytes(tmp.file("bad"), damaged);
            EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("bad"), readSample); }, kAnyCode,
                                      namingFile(tmp.file("bad"))))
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
            EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("bad"), readSample); }, kAnyCode,
                                      namingFile(tmp.file("bad"))))
                << "count " << bad;
        }
    }
}

TEST(BuffererRobustness, StringsAreBoundedByTheirRecord) {
    // A string whose NUL is missing must not run on into the next record.
    TempDir tmp;
    writeFileBytes(tmp.file("f"), record("names", i32(1) + "abc") + intRecord("K", 0));
    std::vector<std::string> names;
    EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("f"), [&](Bufferer& b) { b.read("names", names); }); },
                              cv::Error::StsBackTrace, containing("Unterminated string" + fileSuffix(tmp.file("f")))));
}
