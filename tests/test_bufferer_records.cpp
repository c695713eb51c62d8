// Record container: layouts of the primitive, point and matrix records, reader semantics,
// header checks, and the container's file handling.
#include "bufferer/Bufferer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/FileSizeLimit.h"
#include "support/BuffererTestUtil.h"
#include "support/TempDir.h"

using namespace dttest;

namespace {

// One layout case: the bytes a single write must produce, plus a write and a read-then-rewrite
// that work on that record.
struct LayoutCase {
    std::string label;
    Bytes expected;
    std::function<void(Bufferer&)> write;
    // Reads the record back, checks the value, and writes it again.
    std::function<void(Bufferer& in, Bufferer& out)> copy;
};

template <typename T>
LayoutCase namedCase(std::string label, std::string name, T value, Bytes expected) {
    // write and copy are assigned afterwards. They capture name and value by copy because they
    // outlive this function.
    LayoutCase c{std::move(label), std::move(expected), nullptr, nullptr};
    c.write = [name, value](Bufferer& b) { b.write(name, value); };
    c.copy = [name, value](Bufferer& in, Bufferer& out) {
        // Value-initialised, so a scalar that the read fails to fill holds a known zero.
        T got{};
        in.read(name, got);
        // cv::Mat's == compares element by element into a matrix, so matrices and matrix lists are
        // compared bitwise through sameBits.
        if constexpr (std::is_same_v<T, cv::Mat>)
            EXPECT_TRUE(sameBits(got, value));
        else if constexpr (std::is_same_v<T, std::vector<cv::Mat>>) {
            ASSERT_EQ(got.size(), value.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(sameBits(got[i], value[i])) << i;
        } else
            EXPECT_EQ(got, value);
        // What was read is written back, not value, so the rewritten bytes test the reader as
        // well.
        out.write(name, got);
    };
    return c;
}

cv::Mat mat2x3() { return (cv::Mat_<double>(2, 3) << 1, 2, 3, 4, 5, 6.5); }

std::vector<LayoutCase> layoutCases() {
    std::vector<LayoutCase> cases;
    cases.push_back(namedCase("int", "K", 3,
                              Bytes("\x4B\x00\x31\x2E\x30\x00\x04\x00\x00\x00\x03\x00\x00\x00", 14)));
    cases.push_back(namedCase("negative int", "v", -2, intRecord("v", -2)));
    cases.push_back(namedCase("double", "alpha", 0.25, doubleRecord("alpha", 0.25)));
    cases.push_back(namedCase("byte", "Yopt", static_cast<unsigned char>(200), byteRecord("Yopt", 200)));
    cases.push_back(namedCase("bool", "flag_zm", true, byteRecord("flag_zm", 1)));
    cases.push_back(namedCase("empty int vector", "classes", std::vector<int>{},
                              Bytes("classes\0" "1.0\0" "\x04\0\0\0" "\0\0\0\0", 20)));
    cases.push_back(namedCase("int vector", "classes", std::vector<int>{1, -1, 7},
                              record("classes", intsPayload({1, -1, 7}))));
    cases.push_back(namedCase("double vector", "w", std::vector<double>{0.5, -3e100},
                              record("w", doublesPayload({0.5, -3e100}))));
    // After the count, each bool takes one byte.
    cases.push_back(namedCase("bool vector", "mask", std::vector<bool>{true, false, true},
                              record("mask", i32(3) + u8(1) + u8(0) + u8(1))));
    // After the count, each string is written with its terminator, so the empty string is a single
    // zero byte.
    cases.push_back(namedCase("string vector", "list",
                              std::vector<std::string>{"vid 01", "", std::string(1500, 'q')},
                              record("list", i32(3) + cstr("vid 01") + cstr("") +
                                                 cstr(std::string(1500, 'q')))));
    cases.push_back(namedCase("Point2i vector", "locyx",
                              std::vector<cv::Point2i>{{1, 2}, {-3, 4}},
                              record("locyx", i32(2) + i32(1) + i32(2) + i32(-3) + i32(4))));
    cases.push_back(namedCase("Point3i vector", "pts", std::vector<cv::Point3i>{{1, 2, 3}},
                              record("pts", i32(1) + i32(1) + i32(2) + i32(3))));
    {
        // Payload 44: count 2, a 24-byte "vec" (size 12) and a 16-byte "vec" (size 4).
        const Bytes expected =
            record("hist", i32(2) + record("vec", intsPayload({1, 2})) + record("vec", intsPayload({})));
        // 5-byte "hist" name + 4 version + 4 size + the 44-byte payload.
        EXPECT_EQ(expected.size(), 5u + 4 + 4 + 44);
        cases.push_back(namedCase("int vector of vectors", "hist",
                                  std::vector<std::vector<int>>{{1, 2}, {}}, expected));
    }
    cases.push_back(namedCase("double vector of vectors", "precision",
                              std::vector<std::vector<double>>{{0.5}, {1.5, 2.5}},
                              record("precision", i32(2) + record("vec", doublesPayload({0.5})) +
                                                      record("vec", doublesPayload({1.5, 2.5})))));
    {
        // A point is written without a name of its own.
        LayoutCase c{"point", point3Record(1, 2, 3), nullptr, nullptr};
        // 58 bytes, reused in the size sums below.
        EXPECT_EQ(c.expected.size(), 58u);
        c.write = [](Bufferer& b) { b.write(cv::Point3i(1, 2, 3)); };
        c.copy = [](Bufferer& in, Bufferer& out) {
            cv::Point3i p;
            in.read(p);
            EXPECT_EQ(p, cv::Point3i(1, 2, 3));
            out.write(p);
        };
        cases.push_back(c);
    }
    {
        const Bytes expected = matRecord("A", 1, 2, 3, {1, 2, 3, 4, 5, 6.5});
        // 141 = a 10-byte header for "A" + the 83-byte matrix header + 6 doubles.
        EXPECT_EQ(expected.size(), 141u);
        cases.push_back(namedCase("2x3 matrix", "A", mat2x3(), expected));
    }
    // Columns and rows alike are stored as one frame, with rows and columns as the second and
    // third shape values.
    cases.push_back(namedCase("column", "mu0", cv::Mat((cv::Mat_<double>(3, 1) << 1, 2, 3)),
                              matRecord("mu0", 1, 3, 1, {1, 2, 3})));
    cases.push_back(namedCase("row", "r", cv::Mat((cv::Mat_<double>(1, 2) << 4, 5)),
                              matRecord("r", 1, 1, 2, {4, 5})));
    cases.push_back(namedCase("empty matrix", "Ymean", cv::Mat(), emptyMatRecord("Ymean")));
    {
        // Three dimensions, 8-bit: element size 1, last index fastest.
        const int sz[3] = {2, 2, 3};
        cv::Mat v(3, sz, CV_8U);
        for (int i = 0; i < 12; ++i) v.data[i] = static_cast<uchar>(10 + i);
        // Type 0 is CV_8U. The shape is 2 frames, 2 rows and 3 columns, and the element size is 1.
        Bytes payload = byteRecord("isempty", 0) + i32(0) + point3Record(2, 2, 3) + i32(1);
        for (int i = 0; i < 12; ++i) payload += u8(10 + i);
        cases.push_back(namedCase("8-bit volume", "vbuf", v, record("vbuf", payload)));
    }
    {
        // Three channels: each element is three reals, channel 0 first; 96 bytes for 2 x 2.
        cv::Mat c3(2, 2, CV_64FC3);
        Bytes elems;
        for (int i = 0; i < 12; ++i) {
            reinterpret_cast<double*>(c3.data)[i] = 0.5 * i;
            elems += f64(0.5 * i);
        }
        EXPECT_EQ(elems.size(), 96u);
        // Type 22 is CV_64FC3 with element size 24, stored as one frame of 2 x 2.
        cases.push_back(namedCase("3-channel matrix", "img", c3,
                                  record("img", byteRecord("isempty", 0) + i32(22) +
                                                    point3Record(1, 2, 2) + i32(24) + elems)));
    }
    // List elements are records named "Mat". The empty element keeps its place as an empty record.
    cases.push_back(namedCase("matrix list", "patches",
                              std::vector<cv::Mat>{mat2x3(), cv::Mat()},
                              record("patches", i32(2) + matRecord("Mat", 1, 2, 3, {1, 2, 3, 4, 5, 6.5}) +
                                                    emptyMatRecord("Mat"))));
    return cases;
}

}  // namespace

TEST(BuffererLayout, RecordsAreByteExactAndRewriteIdentically) {
    TempDir tmp;
    for (const LayoutCase& c : layoutCases()) {
        SCOPED_TRACE(c.label);
        const Bytes first = writeContainer(tmp.file("a.bin"), c.write);
        EXPECT_EQ(first, c.expected);
        // Two records in a row: the reader must stop exactly at the end of the first.
        writeContainer(tmp.file("b.bin"), [&](Bufferer& b) { c.write(b); c.write(b); });
        Bufferer in(tmp.file("b.bin"), std::ios::in | std::ios::binary);
        const Bytes second = writeContainer(tmp.file("c.bin"), [&](Bufferer& out) {
            c.copy(in, out);
            c.copy(in, out);
        });
        // The reader is closed before comparing, while the writer for c.bin is already finished.
        in.close();
        EXPECT_EQ(second, c.expected + c.expected);
    }
}

TEST(BuffererLayout, MatrixViewIsWrittenLikeItsCopy) {
    TempDir tmp;
    cv::Mat big(4, 5, CV_64F);
    cv::randu(big, -1, 1);
    const cv::Mat roi = big(cv::Range(1, 3), cv::Range(1, 4));
    // Asserted so that the case keeps exercising a strided view. The writer must gather its rows
    // so that the bytes equal those of a compact clone.
    ASSERT_FALSE(roi.isContinuous());
    const int sz[3] = {3, 4, 5};
    cv::Mat vol(3, sz, CV_64F);
    cv::randu(vol, -1, 1);
    const cv::Range sub[3] = {cv::Range(0, 2), cv::Range(1, 3), cv::Range(2, 5)};
    // A sub-volume of a 3-D matrix is likewise non-contiguous in two of its dimensions.
    const cv::Mat subvol = vol(sub);
    for (const cv::Mat& view : {roi, subvol}) {
        const Bytes a = writeContainer(tmp.file("a"), [&](Bufferer& b) { b.write("m", view); });
        const Bytes c = writeContainer(tmp.file("c"), [&](Bufferer& b) { b.write("m", view.clone()); });
        EXPECT_EQ(a, c);
        cv::Mat back;
        readContainer(tmp.file("a"), [&](Bufferer& b) { b.read("m", back); });
        EXPECT_TRUE(sameBits(back, view));
    }
}

TEST(BuffererReaders, ListsAppendExceptStringsAndVectorsOfVectors) {
    TempDir tmp;
    writeContainer(tmp.file("f"), [](Bufferer& b) {
        b.write("i", std::vector<int>{4, 5});
        b.write("d", std::vector<double>{0.5});
        b.write("b", std::vector<bool>{false, true});
        b.write("p", std::vector<cv::Point2i>{{7, 8}});
        b.write("q", std::vector<cv::Point3i>{{7, 8, 9}});
        b.write("s", std::vector<std::string>{"x"});
        b.write("vi", std::vector<std::vector<int>>{{1}});
        b.write("vd", std::vector<std::vector<double>>{{2.0}});
        b.write("m", std::vector<cv::Mat>{mat2x3()});
    });
    // Targets start non-empty, so appending and replacing are told apart.
    std::vector<int> vi{1, 2, 3};
    std::vector<double> vd{9.0};
    std::vector<bool> vb{true};
    std::vector<cv::Point2i> vp{{0, 0}};
    std::vector<cv::Point3i> vq{{0, 0, 0}};
    std::vector<std::string> vs{"old", "older"};
    std::vector<std::vector<int>> vvi{{5}, {6}};
    std::vector<std::vector<double>> vvd{{5.0}, {6.0}};
    std::vector<cv::Mat> vm{cv::Mat(), cv::Mat::eye(2, 2, CV_64F)};
    readContainer(tmp.file("f"), [&](Bufferer& b) {
        b.read("i", vi);
        b.read("d", vd);
        b.read("b", vb);
        b.read("p", vp);
        b.read("q", vq);
        b.read("s", vs);
        b.read("vi", vvi);
        b.read("vd", vvd);
        b.read("m", vm);
    });
    // Numeric, bool, point and matrix lists keep their old entries and append. String lists and
    // vectors of vectors are replaced.
    EXPECT_EQ(vi, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(vd, (std::vector<double>{9.0, 0.5}));
    EXPECT_EQ(vb, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(vp, (std::vector<cv::Point2i>{{0, 0}, {7, 8}}));
    EXPECT_EQ(vq, (std::vector<cv::Point3i>{{0, 0, 0}, {7, 8, 9}}));
    EXPECT_EQ(vs, (std::vector<std::string>{"x"}));
    EXPECT_EQ(vvi, (std::vector<std::vector<int>>{{1}}));
    EXPECT_EQ(vvd, (std::vector<std::vector<double>>{{2.0}}));
    // Old entries first (an empty matrix and the identity), then the one read.
    ASSERT_EQ(vm.size(), 3u);
    EXPECT_TRUE(vm[0].empty());
    EXPECT_TRUE(sameBits(vm[1], cv::Mat::eye(2, 2, CV_64F)));
    EXPECT_TRUE(sameBits(vm[2], mat2x3()));
}

TEST(BuffererReaders, NonZeroFlagByteReadsAsTrue) {
    TempDir tmp;
    // The flag byte is 7 and the list bytes are 0 and 9: any non-zero byte reads as true.
    writeFileBytes(tmp.file("f"), byteRecord("f", 7) + record("v", i32(2) + u8(0) + u8(9)));
    bool f = false;
    std::vector<bool> v;
    readContainer(tmp.file("f"), [&](Bufferer& b) {
        b.read("f", f);
        b.read("v", v);
    });
    EXPECT_TRUE(f);
    EXPECT_EQ(v, (std::vector<bool>{false, true}));
}

TEST(BuffererReaders, MatrixShapesAndTargetStorage) {
    TempDir tmp;
    // One frame of 2 x 3 values, stored with a frame count of 1.
    const int one[3] = {1, 2, 3};
    cv::Mat oneFrame(3, one, CV_64F);
    for (int i = 0; i < 6; ++i) reinterpret_cast<double*>(oneFrame.data)[i] = i + 0.5;
    const cv::Mat a = mat2x3();
    writeContainer(tmp.file("f"), [&](Bufferer& b) {
        b.write("frame", oneFrame);
        b.write("a", a);
        b.write("e", cv::Mat());
    });

    // shared has the shape and type of a, and alias shares its buffer. held is compared afterwards
    // with its copy.
    cv::Mat frame, shared = cv::Mat::zeros(2, 3, CV_64F), alias = shared;
    cv::Mat held = cv::Mat::eye(3, 3, CV_64F), heldCopy = held.clone();
    readContainer(tmp.file("f"), [&](Bufferer& b) {
        b.read("frame", frame);
        b.read("a", shared);
        b.read("e", held);
    });
    // A one-frame volume is stored with x = 1 and comes back two-dimensional.
    EXPECT_TRUE(sameBits(frame, oneFrame.reshape(1, 2)));
    // A target of the same shape and type keeps its storage: its aliases see the values.
    EXPECT_EQ(alias.data, shared.data);
    EXPECT_TRUE(sameBits(alias, a));
    // A stored empty matrix leaves the target as it was.
    EXPECT_TRUE(sameBits(held, heldCopy));
}

TEST(BuffererHeaders, NameAndVersionMismatch) {
    // The messages name the file: a program reading many containers says which one failed.
    TempDir tmp;
    const std::string f = tmp.file("f"), v = tmp.file("v"), empty = tmp.file("list.vec");
    writeContainer(f, [](Bufferer& b) { b.write("K", 3); });
    int k = 0;
    // The stored name is "K". "k" differs by case and "KK" extends it, and neither may match.
    EXPECT_TRUE(raisesCvError([&] { readContainer(f, [&](Bufferer& b) { b.read("k", k); }); },
                              cv::Error::StsBackTrace, containing("Header Mismatch!" + fileSuffix(f)), "readHeader"));
    EXPECT_TRUE(raisesCvError([&] { readContainer(f, [&](Bufferer& b) { b.read("KK", k); }); },
                              cv::Error::StsBackTrace, containing("Header Mismatch!" + fileSuffix(f)), "readHeader"));
    // Only the version "1.0" is accepted. A different number, trailing characters and an empty
    // version are all refused.
    for (const char* version : {"1.1", "1.0x", "", "2.0"}) {
        SCOPED_TRACE(version);
        // A hand-built int record for "K" whose version field alone is changed.
        writeFileBytes(v, cstr("K") + cstr(version) + i32(4) + i32(3));
        EXPECT_TRUE(raisesCvError([&] { readContainer(v, [&](Bufferer& b) { b.read("K", k); }); },
                                  cv::Error::StsBackTrace, containing("Version Mismatch!" + fileSuffix(v)),
                                  "readHeader"));
    }
    // Reading past the last record, and reading an empty file.
    EXPECT_TRUE(raisesCvError([&] {
        // The second read hits the end of the file, which reports the same header mismatch. k
        // keeps the 3 from the first read.
        readContainer(f, [&](Bufferer& b) { b.read("K", k); b.read("K", k); });
    }, cv::Error::StsBackTrace, containing("Header Mismatch!" + fileSuffix(f)), "readHeader"));
    EXPECT_EQ(k, 3);
    // An empty file fails on its first header as well.
    writeFileBytes(empty, "");
    std::vector<std::string> names;
    EXPECT_TRUE(raisesCvError([&] { readContainer(empty, [&](Bufferer& b) { b.read("list", names); }); },
                              cv::Error::StsBackTrace, containing("Header Mismatch!" + fileSuffix(empty)),
                              "readHeader"));
}

TEST(BuffererHeaders, NamesThatCannotBeReadBackAreRefused) {
    TempDir tmp;
    // 99 bytes is the longest name that is written and read back.
    const std::string longest(99, 'n');
    int v = 0;
    writeContainer(tmp.file("f"), [&](Bufferer& b) { b.write(longest, 5); });
    readContainer(tmp.file("f"), [&](Bufferer& b) { b.read(longest, v); });
    EXPECT_EQ(v, 5);

    // The 100-byte name, the empty name and the name with a zero byte inside, which would end the
    // name early when read, must all be refused when written.
    for (const std::string& bad : {std::string(100, 'n'), std::string(), std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad.size());
        EXPECT_TRUE(raisesCvError([&] {
            writeContainer(tmp.file("g"), [&](Bufferer& b) {
                // A valid record comes first, so the refusal must also happen with data already
                // written.
                b.write("ok", 1);
                b.write(bad, 5);
            });
        }, cv::Error::StsBackTrace, containing("Record name")));
        // Whatever the code, the message names the file.
        EXPECT_TRUE(raisesCvError([&] { writeContainer(tmp.file("g"), [&](Bufferer& b) { b.write(bad, 5); }); },
                                  kAnyCode, namingFile(tmp.file("g"))));
        // The failed writer leaves no file behind.
        EXPECT_FALSE(std::filesystem::exists(tmp.file("g")));
        EXPECT_FALSE(std::filesystem::exists(tmp.file("g.tmp")));
    }
    // A stored name longer than 99 bytes (from another writer) never matches.
    writeFileBytes(tmp.file("h"), intRecord(std::string(100, 'n'), 5));
    EXPECT_TRUE(raisesCvError([&] {
        readContainer(tmp.file("h"), [&](Bufferer& b) { b.read(std::string(100, 'n'), v); });
    }, cv::Error::StsBackTrace, containing("Header Mismatch!" + fileSuffix(tmp.file("h")))));
}

TEST(BuffererHeaders, RawStringsReadToTheirTerminator) {
    TempDir tmp;
    // Lengths either side of 1024, one far longer, and an empty string.
    const std::vector<std::string> strings{std::string(1023, 'a'), std::string(1024, 'b'),
                                           std::string(5000, 'c'), ""};
    writeContainer(tmp.file("f"), [&](Bufferer& b) {
        for (const auto& s : strings) b.write(s);
        b.write("after", 1);
    });
    readContainer(tmp.file("f"), [&](Bufferer& b) {
        for (const auto& s : strings) {
            // "junk" must be replaced, not appended to.
            std::string got = "junk";
            b.read(got);
            EXPECT_EQ(got, s);
        }
        int after = 0;
        // The int record is found only if every string read stopped exactly at its terminator.
        b.read("after", after);
        EXPECT_EQ(after, 1);
    });
}

TEST(BuffererHeaders, DirectHeaderCallsFrameRecordsByHand) {
    // Callers may frame their own records with writeHeader / writeSize and read them back
    // with readHeader followed by the payload.
    TempDir tmp;
    const Bytes bytes = writeContainer(tmp.file("f"), [](Bufferer& b) {
        // writeHeader returns a position that writeSize later takes to fill in the size of
        // everything written since. The raw string and the nested int therefore become outer's
        // payload.
        const long outer = b.writeHeader("outer");
        b.write("name");
        b.write("n", 4);
        b.writeSize(outer);
        b.write("tail", 2);
    });
    EXPECT_EQ(bytes, record("outer", cstr("name") + intRecord("n", 4)) + intRecord("tail", 2));
    readContainer(tmp.file("f"), [](Bufferer& b) {
        std::string s;
        int n = 0, tail = 0;
        // readHeader takes only the header, so the following reads consume the payload in order,
        // with no closing call.
        b.readHeader("outer");
        b.read(s);
        b.read("n", n);
        b.read("tail", tail);
        EXPECT_EQ(s, "name");
        EXPECT_EQ(n, 4);
        EXPECT_EQ(tail, 2);
    });
}

TEST(BuffererMatrix, UnstorableMatrixIsRefusedBeforeItsHeader) {
    TempDir tmp;
    const int four[4] = {2, 2, 2, 2};
    struct Bad {
        cv::Mat m;
        const char* msg;
    } bad[] = {
        {cv::Mat(4, four, CV_64F, cv::Scalar(1)), "(mtx.dims==3)||(mtx.dims==2)"},
        {cv::Mat(2, 2, CV_32F, cv::Scalar(1)),
         "(mtx.type()==CV_64F) || (mtx.type()==CV_8U) || (mtx.type()==CV_64FC3)"},
        {cv::Mat(2, 2, CV_8UC3, cv::Scalar(1)),
         "(mtx.type()==CV_64F) || (mtx.type()==CV_8U) || (mtx.type()==CV_64FC3)"},
    };
    // Four dimensions, 32-bit floats and 8-bit three-channel elements are each refused by an
    // assertion in write.
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.msg);
        // After the refusal the writer still closes normally, and the file holds only the first
        // record, so the check runs before any header bytes are written.
        Bufferer b(tmp.file("f"), std::ios::out | std::ios::binary);
        b.write("first", 1);
        EXPECT_TRUE(raisesCvError([&] { b.write("m", c.m); }, cv::Error::StsAssert, containing(c.msg), "write"));
        b.close();
        EXPECT_EQ(readFileBytes(tmp.file("f")), intRecord("first", 1));
    }
    // An empty matrix of any shape or type is stored as empty.
    EXPECT_EQ(writeContainer(tmp.file("e"), [](Bufferer& b) { b.write("m", cv::Mat(0, 3, CV_32F)); }),
              emptyMatRecord("m"));
}

TEST(BuffererMatrix, StoredTypeAndElementSizeMustAgree) {
    TempDir tmp;
    // A matrix payload starts with its isempty flag, here 0.
    const Bytes head = byteRecord("isempty", 0);
    struct Case {
        const char* label;
        Bytes payload;
        const char* msg;
    } cases[] = {
        {"float type", head + i32(5) + point3Record(1, 1, 2) + i32(4) + i32(0) + i32(0),
         "type not handled yet"},
        {"element size of 8-bit", head + i32(6) + point3Record(1, 1, 2) + i32(1) + f64(1) + f64(2),
         "Element size"},
        {"zero rows", head + i32(6) + point3Record(1, 0, 2) + i32(8), "Bad sizes"},
        {"negative frames", head + i32(6) + point3Record(-2, 1, 1) + i32(8) + f64(1), "Bad sizes"},
        {"more elements than bytes", head + i32(6) + point3Record(1, 2, 2) + i32(8) + f64(1),
         "Bad sizes"},
        {"sizes whose product overflows",
         head + i32(6) + point3Record(65536, 65536, 65536) + i32(8) + f64(1), "Bad sizes"},
        {"fewer elements than bytes", head + i32(6) + point3Record(1, 1, 1) + i32(8) + f64(1) + f64(2),
         "holds more data"},
    };
    // The cases are: type 5 (CV_32F), which is unsupported; type 6 with element size 1; zero rows;
    // negative frames; 4 elements with one double stored; 65536 cubed = 2^48, past the 32-bit
    // range; and one element with two doubles.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFileBytes(tmp.file("f"), record("m", c.payload));
        cv::Mat m;
        // Each file is read twice: once for the exact message fragment, and once for any code
        // whose message names the file.
        EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("f"), [&](Bufferer& b) { b.read("m", m); }); },
                                  cv::Error::StsBackTrace, containing(c.msg)));
        EXPECT_TRUE(raisesCvError([&] { readContainer(tmp.file("f"), [&](Bufferer& b) { b.read("m", m); }); },
                                  kAnyCode, namingFile(tmp.file("f"))));
    }
}

TEST(BuffererFile, OpenFailuresNameThePath) {
    TempDir tmp;
    const std::string missing = tmp.file("nothing.dtm");
    // Opening a missing file for reading fails in the constructor.
    EXPECT_TRUE(raisesCvError([&] { Bufferer b(missing, std::ios::in | std::ios::binary); },
                              cv::Error::StsBackTrace, containing("Cannot open the container" + fileSuffix(missing))));
    const std::string inMissingDir = tmp.file("no/such/dir/out.dtm");
    // For writing, the message carries the system's reason, and no directory is created on the
    // way.
    EXPECT_TRUE(raisesCvError([&] { Bufferer b(inMissingDir, std::ios::out | std::ios::binary); },
                              cv::Error::StsBackTrace,
                              containing("Cannot open the container for writing: No such file or directory" +
                                         fileSuffix(inMissingDir))));
    EXPECT_FALSE(std::filesystem::exists(tmp.file("no")));
}

TEST(BuffererFile, TargetIsReplacedOnlyByACompleteContainer) {
    TempDir tmp;
    const std::string target = tmp.file("model.dtm");
    const Bytes old = intRecord("old", 1);
    writeFileBytes(target, old);

    {
        // While writing, the target keeps its old contents.
        Bufferer b(target, std::ios::out | std::ios::binary);
        b.write("new", 2);
        // While the writer is open, the target keeps its old contents.
        EXPECT_EQ(readFileBytes(target), old);
        b.close();
        // Closing puts the new contents in place and leaves no ".tmp" file.
        EXPECT_EQ(readFileBytes(target), intRecord("new", 2));
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
    }
    // An exception that unwinds through the writer discards what it wrote.
    EXPECT_THROW({
        Bufferer b(target, std::ios::out | std::ios::binary);
        b.write("newer", 3);
        throw std::runtime_error("interrupted");
    }, std::runtime_error);
    // The unwound writer left both the target and the temporary name untouched.
    EXPECT_EQ(readFileBytes(target), intRecord("new", 2));
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));

    // Closing inside an unfinished record raises and keeps the old target.
    {
        Bufferer b(target, std::ios::out | std::ios::binary);
        // A header with no matching writeSize leaves a record open.
        b.writeHeader("open");
        EXPECT_TRUE(raisesCvError([&] { b.close(); }, cv::Error::StsBackTrace,
                                  containing("unfinished record" + fileSuffix(target))));
    }
    EXPECT_EQ(readFileBytes(target), intRecord("new", 2));
    EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));

    // A writer destroyed without close after complete records still delivers them.
    {
        // Complete records only, and no close: the destructor delivers them.
        Bufferer b(target, std::ios::out | std::ios::binary);
        b.write("last", 4);
    }
    EXPECT_EQ(readFileBytes(target), intRecord("last", 4));
}

// A writer asked for a temporary name of its own writes through "<path>.<process id>.tmp",
// so a run sharing the folder that writes the same target never renames its half.
TEST(BuffererFile, PerProcessWriterUsesItsOwnTemporaryFile) {
    TempDir tmp;
    const std::string target = tmp.file("train.dtm");
    // The name that TemporaryName::perProcess must use for this process.
    const std::string mine = target + "." + std::to_string(getpid()) + ".tmp";
    {
        Bufferer b(target, std::ios::out | std::ios::binary, TemporaryName::perProcess);
        b.write("k", 3);
        EXPECT_TRUE(std::filesystem::exists(mine));
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp"));
        b.close();
    }
    EXPECT_EQ(readFileBytes(target), intRecord("k", 3));
    EXPECT_FALSE(std::filesystem::exists(mine));
}

TEST(BuffererFile, FailedWriteRaises) {
    // A file-size limit makes the stream's writes fail part way, as a full disk would.
    TempDir tmp;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding RLIMIT_FSIZE sends SIGXFSZ, whose default action ends the process. Ignored, the
    // write instead fails with EFBIG.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // 4096 bytes, while 100 x 100 doubles need 80,000.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const cv::Mat big = cv::Mat::ones(100, 100, CV_64F);
    // The result is kept rather than checked at once, so the limit and the handler are restored
    // before any expectation can end the test.
    const bool raised = raisesCvError([&] {
        Bufferer b(tmp.file("f"), std::ios::out | std::ios::binary);
        b.write("big", big);
        b.close();
    }, cv::Error::StsBackTrace, containing(fileSuffix(tmp.file("f"))));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_TRUE(raised);
    // A failed write leaves neither the target nor its temporary file.
    EXPECT_FALSE(std::filesystem::exists(tmp.file("f")));
    EXPECT_FALSE(std::filesystem::exists(tmp.file("f.tmp")));
}

// A full disk is named as the system names it; a file size limit makes the writes fail as a
// full disk does. A large record reaches the system while it is written, a small one only
// when the container is closed.
TEST(BuffererFile, FullDiskSaysWhy) {
    TempDir tmp;
    const std::string target = tmp.file("train.dtm");
    const Bytes old = intRecord("old", 1);
    writeFileBytes(target, old);
    const struct {
        const char* what;
        cv::Mat value;
        std::string message;
    } cases[] = {
        {"a record larger than the buffers", cv::Mat::ones(1000, 1000, CV_64F),
         "Failed writing a record to the container: File too large" + fileSuffix(target)},
        {"a small record", cv::Mat::ones(1, 1, CV_64F),
         "Failed writing the container: File too large" + fileSuffix(target)},
    };
    // 1000 x 1000 doubles are 8,000,000 bytes and fail while the record is written. One double
    // fails only at close, and the message says which.
    for (const auto& c : cases) {
        {
            // The limit is scoped to this block and ends before the target is read back.
            dttest::FileSizeLimit full(0);
            EXPECT_TRUE(raisesCvError([&] {
                Bufferer b(target, std::ios::out | std::ios::binary);
                b.write("mixture", c.value);
                b.close();
            }, cv::Error::StsBackTrace, c.message)) << c.what;
        }
        // In both cases the old target survives intact.
        EXPECT_EQ(readFileBytes(target), old) << c.what;
        EXPECT_FALSE(std::filesystem::exists(target + ".tmp")) << c.what;
    }
}

TEST(BuffererLayout, RecordsLargerThanTheWriteBufferAreFramedExactly) {
    // Open records are assembled in memory up to a limit; past it their size fields are
    // patched in the file. The reader checks every size field exactly.
    TempDir tmp;
    // 700 x 300 doubles are 1,680,000 bytes, and the middle row holds 200,000 doubles. Each sits
    // between small neighbours inside an enclosing list record.
    cv::Mat big(700, 300, CV_64F);
    cv::randu(big, -1, 1);
    const std::vector<cv::Mat> list{cv::Mat::eye(2, 2, CV_64F), big, mat2x3()};
    const std::vector<std::vector<double>> rows{{1.0}, std::vector<double>(200000, 0.5), {2.0}};
    const Bytes bytes = writeContainer(tmp.file("f"), [&](Bufferer& b) {
        b.write("list", list);
        b.write("rows", rows);
        b.write("tail", 9);
    });
    std::vector<cv::Mat> listBack;
    std::vector<std::vector<double>> rowsBack;
    int tail = 0;
    readContainer(tmp.file("f"), [&](Bufferer& b) {
        b.read("list", listBack);
        b.read("rows", rowsBack);
        b.read("tail", tail);
    });
    ASSERT_EQ(listBack.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sameBits(listBack[i], list[i])) << i;
    EXPECT_EQ(rowsBack, rows);
    EXPECT_EQ(tail, 9);
    // 17 = 5-byte "tail" name + 4 version + 4 size + 4-byte int, so the file ends exactly after
    // this record.
    EXPECT_EQ(bytes.substr(bytes.size() - 17), intRecord("tail", 9));
}
