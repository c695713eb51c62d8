#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "platInd/platInd.h"
#include "support/CvErrorCheck.h"
#include "support/StdoutCapture.h"
#include "support/TempDir.h"
#include "support/ThreadCount.h"
#include "video/MatVid.h"
#include "video/VideoShape.h"
#include "video/detail/DatFrames.h"

using dttest::raisesCvError;
using dttest::TempDir;
using dttest::StdoutCapture;
using dttest::ThreadCount;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A volume directory with the given descriptor text and `dataBytes` bytes of data.
std::string makeDir(const TempDir& tmp, const std::string& name, const std::string& descriptor,
                    size_t dataBytes) {
    const std::string dir = tmp.file(name);
    PlatInd::makedir(dir);
    writeFile(dir + "/descriptor", descriptor);
    writeFile(dir + "/data", std::string(dataBytes, '\x07'));
    return dir;
}

cv::Mat randomVolume(int frames, int rows, int cols, int type, uint64 seed) {
    cv::Mat vid = MatVid::create(frames, rows, cols, type);
    cv::RNG rng(seed);
    if (CV_MAT_DEPTH(type) == CV_8U)
        rng.fill(vid, cv::RNG::UNIFORM, 0, 256);
    else
        rng.fill(vid, cv::RNG::NORMAL, 0, 1000);
    return vid;
}

bool sameVolume(const cv::Mat& a, const cv::Mat& b) {
    if (a.dims != 3 || b.dims != 3 || a.type() != b.type()) return false;
    for (int i = 0; i < 3; ++i)
        if (a.size[i] != b.size[i]) return false;
    return cv::norm(a, b, cv::NORM_INF) == 0.0;
}

std::string saveQuietly(const std::string& dir, const cv::Mat& vid, const std::string& ftype,
                        const std::string& history = "") {
    StdoutCapture out;
    MatVid::savedat(dir, vid, ftype, history, "");
    return out.text();
}

cv::Mat loadQuietly(const std::string& dir, const std::string& opt) {
    StdoutCapture out;
    return MatVid::loaddat(dir, opt);
}

}  // namespace

TEST(VolumeDirectory, EightBitRoundTripWithExactFiles) {
    TempDir tmp;
    const std::string dir = tmp.file("vid");
    cv::Mat vid = randomVolume(3, 24, 32, CV_8U, 1);
    EXPECT_EQ(saveQuietly(dir, vid, "unsigned_1"), "return\n");
    EXPECT_EQ(readFile(dir + "/descriptor"),
              "(_data_type unsigned_1)\n(_byte_order lsb)\n(_data_sets 3)\n(_channels 1)\n"
              "(_dimensions 24 32 )\n");
    // Frames in order, each row by row.
    std::string expected;
    for (int f = 0; f < 3; ++f)
        for (int y = 0; y < 24; ++y)
            expected.append(reinterpret_cast<const char*>(MatVid::frame(vid, f).ptr(y)), 32);
    EXPECT_EQ(readFile(dir + "/data"), expected);

    EXPECT_TRUE(sameVolume(loadQuietly(dir, "t"), vid));
    cv::Mat asDouble;
    vid.convertTo(asDouble, CV_64F);
    EXPECT_TRUE(sameVolume(loadQuietly(dir, ""), asDouble));
}

TEST(VolumeDirectory, DoubleChannelsArePlanesPerFrame) {
    TempDir tmp;
    const std::string dir = tmp.file("vid");
    cv::Mat vid = randomVolume(2, 1, 2, CV_64FC2, 2);
    saveQuietly(dir, vid, "double", "made by a test");
    EXPECT_EQ(readFile(dir + "/descriptor"),
              "(_data_type double)\n(_byte_order lsb)\n(_data_sets 2)\n(_channels 2)\n"
              "(_dimensions 1 2 )\n(_history made by a test)\n");
    const std::string data = readFile(dir + "/data");
    ASSERT_EQ(data.size(), 2u * 2 * 1 * 2 * 8);
    size_t pos = 0;
    for (int f = 0; f < 2; ++f)
        for (int c = 0; c < 2; ++c)
            for (int x = 0; x < 2; ++x) {
                double v;
                std::memcpy(&v, data.data() + pos, 8);
                pos += 8;
                const int idx[3] = {f, 0, x};
                EXPECT_EQ(v, vid.at<cv::Vec2d>(idx)[c]) << f << " " << c << " " << x;
            }
    cv::Mat back = loadQuietly(dir, "t");  // "t" keeps doubles as doubles
    EXPECT_TRUE(sameVolume(back, vid));
    StdoutCapture out;
    EXPECT_EQ(MatVid::loaddatinfo(dir, 0).history, "made by a test");
    EXPECT_EQ(out.text(), "");
}

TEST(VolumeDirectory, StoredTypeFollowsTheDeclaredType) {
    TempDir tmp;
    // Doubles stored as bytes: rounded and clamped.
    cv::Mat vid = MatVid::create(1, 1, 4, CV_64F);
    const double in[4] = {1.4, 1.6, -3, 300};
    for (int x = 0; x < 4; ++x) MatVid::frame(vid, 0).at<double>(0, x) = in[x];
    saveQuietly(tmp.file("a"), vid, "unsigned_1");
    EXPECT_EQ(readFile(tmp.file("a") + "/data"), std::string("\x01\x02\x00\xff", 4));

    // Bytes stored under any other type name: 8-byte doubles, read back as such.
    cv::Mat bytes = randomVolume(2, 3, 4, CV_8U, 3);
    for (const char* ftype : {"double", ""}) {
        const std::string dir = tmp.file(std::string("b") + ftype);
        saveQuietly(dir, bytes, ftype);
        EXPECT_EQ(readFile(dir + "/data").size(), 2u * 3 * 4 * 8) << ftype;
        cv::Mat back = loadQuietly(dir, "t");
        cv::Mat expected;
        bytes.convertTo(expected, CV_64F);
        EXPECT_TRUE(sameVolume(back, expected)) << ftype;
    }
}

// The shape a descriptor announces is the shape of the volume loaded from it, whatever the
// element kind stored, so that a check made before a load holds for what the load gives.
TEST(VolumeDirectory, AnnouncedShapeIsTheLoadedShape) {
    TempDir tmp;
    const struct {
        const char* what;
        int type;
        const char* ftype;
    } cases[] = {
        {"bytes", CV_8U, "unsigned_1"},
        {"bytes stored as doubles", CV_8U, "double"},
        {"doubles", CV_64F, "double"},
        {"two channels of doubles", CV_64FC2, "double"},
        {"three channels of bytes", CV_8UC3, "unsigned_1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = tmp.file(std::string(c.ftype) + std::to_string(c.type));
        saveQuietly(dir, randomVolume(3, 2, 5, c.type, 4), c.ftype);
        const VideoShape announced = readVideoShape(dir);
        const cv::Mat back = loadQuietly(dir, "t");
        const VideoShape loaded = VideoShape::of(back);
        EXPECT_EQ(announced.frames, 3);
        EXPECT_EQ(announced.frames, loaded.frames);
        EXPECT_TRUE(announced.sameFrames(loaded));
        EXPECT_EQ(announced.cvType(), back.type());
    }
}

TEST(VolumeDirectory, LargeSizesAreWrittenAsWholeNumbers) {
    TempDir tmp;
    const std::string dir = tmp.file("wide");
    cv::Mat vid = MatVid::create(1, 1, 1234567, CV_8U);
    vid.setTo(9);
    saveQuietly(dir, vid, "unsigned_1");
    EXPECT_NE(readFile(dir + "/descriptor").find("(_dimensions 1 1234567 )\n"),
              std::string::npos);
    cv::Mat back = loadQuietly(dir, "t");
    ASSERT_EQ(back.size[2], 1234567);
    EXPECT_EQ(cv::countNonZero(MatVid::frame(back, 0) != 9), 0);
}

TEST(VolumeDirectory, DescriptorReaderLinesAndListing) {
    TempDir tmp;
    const std::string dir = makeDir(tmp, "d",
                                    "(_data_type unsigned_1)\r\n"
                                    "(_byte_order lsb)\r\n"
                                    "(_data_sets 2)\n"
                                    "\n"
                                    "(_channels 1\n"
                                    "(_channels 1)\n"
                                    "(_comment hello)\n"
                                    "(_dimensions 2 3 4)\n"
                                    "(_feature grey level)\n"
                                    "(_history two words)",
                                    12);
    StdoutCapture capture;
    DatDescriptor d = MatVid::loaddatinfo(dir, 1);
    const std::string out = capture.text();
    EXPECT_EQ(d.data_type, "unsigned_1") << "carriage return ignored";
    EXPECT_EQ(d.byte_order, "lsb");
    EXPECT_EQ(d.data_sets, 2);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.dimensions, (std::vector<double>{2, 3}));
    EXPECT_EQ(d.feature, "grey");
    EXPECT_EQ(d.history, "two words");
    EXPECT_EQ(out,
              "loaddat:badkey: unrecognized descriptor key: _comment\n"
              "data_type:  unsigned_1\nbyte_order: lsb\ndata_sets:  2\nchannels:   1\n"
              "dimensions: 2 x 3\nfeature:    grey\n");

    // Both option letters anywhere in the string: verbose and 8-bit.
    StdoutCapture verbose;
    cv::Mat vid = MatVid::loaddat(dir, "xtqd");
    EXPECT_NE(verbose.text().find("dimensions: 2 x 3"), std::string::npos);
    EXPECT_EQ(vid.type(), CV_8U);
    EXPECT_EQ(vid.size[0], 2);

    // Two blanks between the values give an empty word, read as 0.
    writeFile(dir + "/descriptor", "(_dimensions 240  320 )\n");
    EXPECT_EQ(MatVid::loaddatinfo(dir, 0).dimensions, (std::vector<double>{240, 0}));
}

// A byte has no order: 8-bit data reads the same whatever order its descriptor states, or
// none. (8-byte elements in an order other than lsb are refused, below.)
TEST(VolumeDirectory, ByteOrderLineDoesNotMatterForBytes) {
    TempDir tmp;
    const std::string rest = "(_data_sets 2)\n(_channels 1)\n(_dimensions 1 2 )\n";
    // Bytes 1 2 3 4 laid out frame by frame, row by row.
    const std::string data = "\x01\x02\x03\x04";
    for (const std::string name : {"lsb", "unstated", "msb"}) {
        const std::string dir = tmp.file(name);
        PlatInd::makedir(dir);
        const std::string byteOrderLine = name == "unstated" ? "" : "(_byte_order " + name + ")\n";
        writeFile(dir + "/descriptor", "(_data_type unsigned_1)\n" + byteOrderLine + rest);
        writeFile(dir + "/data", data);
        const cv::Mat vid = loadQuietly(dir, "t");
        ASSERT_EQ(vid.type(), CV_8U) << name;
        ASSERT_EQ(vid.size[0], 2) << name;
        EXPECT_EQ(vid.at<uchar>(0, 0, 1), 2) << name;
        EXPECT_EQ(vid.at<uchar>(1, 0, 0), 3) << name;
        EXPECT_EQ(vid.at<uchar>(1, 0, 1), 4) << name;
    }
}

// 8-byte data is read in little-endian order, however the descriptor spells it; an order that
// names big-endian, or that names no order known here, would be misread and is refused.
TEST(VolumeDirectory, LittleEndianOrderInAnySpellingReadsDoubles) {
    TempDir tmp;
    const double values[] = {1.5, -2.25};
    const std::string data(reinterpret_cast<const char*>(values), sizeof values);
    const std::string rest = "(_data_sets 2)\n(_channels 1)\n(_dimensions 1 1 )\n";
    const struct {
        const char* order;
        std::string message;  // empty when the data loads
    } cases[] = {
        {"lsb", ""},    {"LSB", ""},           {"Lsb", ""},           {"little", ""},       {"LITTLE", ""},
        {"le", ""},     {"little-endian", ""}, {"Little_Endian", ""}, {"littleendian", ""}, {"ieee-le", ""},
        {"msb", "byte order \"msb\" is big-endian"}, {"MSB", "byte order \"MSB\" is big-endian"},
        {"big", "byte order \"big\" is big-endian"}, {"Big-Endian", "byte order \"Big-Endian\" is big-endian"},
        {"ieee-be", "byte order \"ieee-be\" is big-endian"},
        {"vax", "byte order \"vax\" is not a little-endian order (lsb, le, little,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const std::string dir = tmp.file(c.order);
        PlatInd::makedir(dir);
        writeFile(dir + "/descriptor", "(_data_type double)\n(_byte_order " + std::string(c.order) + ")\n" + rest);
        writeFile(dir + "/data", data);
        if (!c.message.empty()) {
            EXPECT_CV_ERROR(loadQuietly(dir, ""), -1, dttest::containing(c.message, dir));
            continue;
        }
        const cv::Mat vid = loadQuietly(dir, "");
        ASSERT_EQ(vid.type(), CV_64F);
        EXPECT_EQ(vid.at<double>(0, 0, 0), 1.5);
        EXPECT_EQ(vid.at<double>(1, 0, 0), -2.25);
    }
}

TEST(VolumeDirectory, UnusableDescriptorsAndDataAreRefused) {
    TempDir tmp;
    const std::string head = "(_data_type unsigned_1)\n(_byte_order lsb)\n";
    const struct {
        const char* name;
        std::string descriptor;
        size_t dataBytes;
        std::string message;
    } cases[] = {
        {"nodims", head + "(_data_sets 1)\n(_channels 1)\n", 4, "the _dimensions lines give fewer than two values"},
        {"onedim", head + "(_data_sets 1)\n(_channels 1)\n(_dimensions 2)\n", 4, "dimensions"},
        {"negdim", head + "(_data_sets 1)\n(_channels 1)\n(_dimensions -2 2 )\n", 4,
         "dimensions"},
        {"fracdim", head + "(_data_sets 1)\n(_channels 1)\n(_dimensions 2.5 2 )\n", 4,
         "dimensions"},
        {"hugedim", head + "(_data_sets 1)\n(_channels 1)\n(_dimensions 1e12 2 )\n", 4,
         "dimensions"},
        {"nochan", head + "(_data_sets 1)\n(_dimensions 2 2 )\n", 4, "channels"},
        {"manychan", head + "(_data_sets 1)\n(_channels 600)\n(_dimensions 2 2 )\n", 4,
         "channels"},
        {"noframes", head + "(_channels 1)\n(_dimensions 2 2 )\n", 4, "data_sets"},
        {"nanframes", head + "(_data_sets nan)\n(_channels 1)\n(_dimensions 2 2 )\n", 4,
         "data_sets"},
        {"msb",
         "(_data_type double)\n(_byte_order msb)\n(_data_sets 1)\n(_channels 1)\n"
         "(_dimensions 1 1 )\n",
         8, "byte order \"msb\""},
        {"short", head + "(_data_sets 2)\n(_channels 2)\n(_dimensions 2 2 )\n", 15,
         "shorter than its descriptor"},
    };
    for (const auto& c : cases) {
        const std::string dir = makeDir(tmp, c.name, c.descriptor, c.dataBytes);
        EXPECT_CV_ERROR(loadQuietly(dir, "t"), -1, dttest::containing(c.message, dir)) << c.name;
    }
    // No descriptor at all, and a descriptor without its data file.
    PlatInd::makedir(tmp.file("empty"));
    EXPECT_CV_ERROR(loadQuietly(tmp.file("empty"), ""), -1,
                    "Unable to open descriptor file " + tmp.file("empty") + "/descriptor");
    const std::string nodata = makeDir(tmp, "nodata", head + "(_data_sets 1)\n(_channels 1)\n"
                                                             "(_dimensions 1 1 )\n", 0);
    std::remove((nodata + "/data").c_str());
    EXPECT_TRUE(raisesCvError([&] { loadQuietly(nodata, ""); }, -1,
                              "Unable to open data file " + nodata + "/data"));
}

// A named pipe in place of either file would make the reader wait for a writer; a folder
// would read as nothing. Both are refused by name, without being opened.
TEST(VolumeDirectory, FilesThatAreNotRegularAreRefused) {
    TempDir tmp;
    const std::string descriptor = "(_data_type unsigned_1)\n(_data_sets 1)\n(_channels 1)\n(_dimensions 2 2 )\n";
    const struct {
        const char* name;
        const char* file;  // replaced by the pipe or the folder
        bool pipe;
        std::string message;
    } cases[] = {
        {"pipedesc", "descriptor", true, "/descriptor is not a regular file (a named pipe or a device)"},
        {"pipedata", "data", true, "/data is not a regular file (a named pipe or a device)"},
        {"dirdesc", "descriptor", false, "/descriptor is a folder, not a regular file"},
        {"dirdata", "data", false, "/data is a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        const std::string dir = makeDir(tmp, c.name, descriptor, 4);
        const std::string file = dir + "/" + c.file;
        std::remove(file.c_str());
        ASSERT_EQ(c.pipe ? mkfifo(file.c_str(), 0600) : mkdir(file.c_str(), 0700), 0) << c.name;
        EXPECT_CV_ERROR(loadQuietly(dir, "t"), -1, dttest::containing(dir + c.message)) << c.name;
        EXPECT_CV_ERROR(MatVid::checkdat(dir), -1, dttest::containing(dir + c.message)) << c.name;
    }
}

// Non-finite values in floating-point data are found when the video is loaded, with the
// video and the first frame that holds one named; 8-bit data cannot hold them.
TEST(VolumeDirectory, NonFiniteFloatValuesAreRefusedNamingTheFrame) {
    TempDir tmp;
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double v : bad) {
        SCOPED_TRACE(v);
        cv::Mat vid = randomVolume(6, 3, 4, CV_64FC1, 3);
        const int late[3] = {4, 2, 3}, later[3] = {5, 0, 0};
        vid.at<double>(late) = v;
        vid.at<double>(later) = v;
        const std::string dir = tmp.file("vid");
        saveQuietly(dir, vid, "double");
        EXPECT_CV_ERROR(loadQuietly(dir, "t"), -1,
                        dttest::containing("video " + dir +
                                           " holds a value that is not finite (NaN or infinity) in frame 4 "
                                           "(frames counted from 0)"));
    }
    // A second channel is checked as well; finite values load.
    cv::Mat two = randomVolume(3, 2, 2, CV_64FC2, 4);
    const std::string dir = tmp.file("two");
    saveQuietly(dir, two, "double");
    EXPECT_TRUE(sameVolume(loadQuietly(dir, "t"), two));
    const int at[3] = {1, 1, 0};
    two.at<cv::Vec2d>(at)[1] = std::numeric_limits<double>::quiet_NaN();
    saveQuietly(dir, two, "double");
    EXPECT_CV_ERROR(loadQuietly(dir, "t"), -1, dttest::containing("in frame 1 "));
}

TEST(VolumeDirectory, UnwritableTargetsRaise) {
    TempDir tmp;
    cv::Mat vid = randomVolume(1, 2, 2, CV_8U, 4);
    // Only the last level of the path is created.
    EXPECT_TRUE(raisesCvError([&] { saveQuietly(tmp.file("no/such"), vid, "unsigned_1"); }, -1,
                              "Unable to open descriptor file"));
    // A directory where the data file should go.
    PlatInd::makedir(tmp.file("v"));
    PlatInd::makedir(tmp.file("v/data"));
    EXPECT_TRUE(raisesCvError([&] { saveQuietly(tmp.file("v"), vid, "unsigned_1"); }, -1,
                              "Unable to open data file " + tmp.file("v") + "/data"));
}

// Volumes of some megabytes are read in blocks of frames on several threads; each frame must
// land where a frame-by-frame read puts it, whichever path it takes (straight into the volume,
// or through channel planes and a conversion).
TEST(VolumeDirectory, VolumesOfManyBlocksLoadAsSaved) {
    TempDir tmp;
    const struct {
        const char* name;
        int type;
        const char* ftype;
        const char* opt;
        int loadedDepth;
    } cases[] = {
        {"bytes kept", CV_8UC1, "unsigned_1", "t", CV_8U},
        {"bytes as doubles", CV_8UC1, "unsigned_1", "", CV_64F},
        {"doubles", CV_64FC1, "double", "t", CV_64F},
        {"colour bytes kept", CV_8UC3, "unsigned_1", "t", CV_8U},
        {"colour bytes as doubles", CV_8UC3, "unsigned_1", "", CV_64F},
        {"two-channel doubles", CV_64FC2, "double", "", CV_64F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 9 frames of 200 x 600: several frames to a block, or one, and a last block shorter.
        const cv::Mat vid = randomVolume(9, 200, 600, c.type, 11);
        const std::string dir = tmp.file("v");
        saveQuietly(dir, vid, c.ftype);
        cv::Mat expected;
        vid.convertTo(expected, c.loadedDepth);
        for (int threads : {1, 8}) {
            ThreadCount count(threads);
            EXPECT_TRUE(sameVolume(loadQuietly(dir, c.opt), expected)) << threads << " threads";
        }
    }
}

// When several frames cannot be loaded, the error is the one of the lowest-numbered frame,
// whichever block fails first: a value that is not finite before the end of a data file that
// is shorter than its descriptor says, or the end of the file before a later such value. The
// shorter file is read with a descriptor that claims more than it holds (what a file cut while
// it is read looks like; loading checks the size beforehand).
TEST(VolumeDirectory, FirstFailingFrameOfManyBlocksIsReported) {
    TempDir tmp;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int frames = 12, rows = 256, cols = 512;  // 1 MB frames, a block each
    const size_t frameBytes = size_t(rows) * cols * 8;
    const std::string notFinite = " holds a value that is not finite (NaN or infinity) in frame ";
    const struct {
        const char* name;
        std::vector<int> nanFrames;
        size_t dataBytes;  // what the data file keeps of the saved frames
        std::string message;  // after the folder's name
    } cases[] = {
        {"two frames not finite", {10, 7}, frames * frameBytes, notFinite + "7 (frames counted from 0)"},
        {"cut inside frame 5", {}, 5 * frameBytes + 100, ""},
        {"cut at frame 9, frame 4 not finite", {4}, 9 * frameBytes, notFinite + "4 (frames counted from 0)"},
        {"cut at frame 3, frames 4 and 8 not finite", {4, 8}, 3 * frameBytes, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat vid = randomVolume(frames, rows, cols, CV_64FC1, 12);
        for (int f : c.nanFrames) {
            const int at[3] = {f, rows - 1, cols / 2};
            vid.at<double>(at) = nan;
        }
        const std::string dir = tmp.file("v");
        saveQuietly(dir, vid, "double");
        std::filesystem::resize_file(dir + "/data", c.dataBytes);
        DatDescriptor d;
        {
            StdoutCapture quiet;
            d = MatVid::loaddatinfo(dir, 0);
        }
        const std::string expected = c.message.empty() ? "Unable to read data file " + dir + "/data"
                                                       : "video " + dir + c.message;
        // Repeated on all threads, so that later blocks often fail before earlier ones.
        for (int threads : {1, 8, 8, 8}) {
            ThreadCount count(threads);
            EXPECT_CV_ERROR(video_detail::readDatFrames(dir, d, true), -1, expected) << threads << " threads";
        }
    }
}

// A size is the number at the start of its word, as strtod reads it ("2abc" is 2, "0x2" is 2),
// and a key given again is read from its later line ("_dimensions" lines append: the first two
// values count). What is not a positive whole count after that is refused by name.
TEST(VolumeDirectory, SizesAreReadFromTheirStartAndTheLaterLineWins) {
    TempDir tmp;
    const std::string head = "(_data_type unsigned_1)\n(_byte_order lsb)\n";
    const std::string body = "(_data_sets 2)\n(_channels 1)\n(_dimensions 2 3 )\n";
    const struct {
        const char* name;
        std::string descriptor;
        std::string message;  // after "bad descriptor <dir>/descriptor: "; empty when it loads 2 x 2 x 3
    } cases[] = {
        {"trailing letters", head + "(_data_sets 2abc)\n(_channels 1)\n(_dimensions 2 3 )\n", ""},
        {"hexadecimal", head + "(_data_sets 0x2)\n(_channels 1)\n(_dimensions 2 3 )\n", ""},
        {"channels with a unit", head + "(_data_sets 2)\n(_channels 1ch)\n(_dimensions 2 3 )\n", ""},
        {"second dimension with a unit", head + "(_data_sets 2)\n(_channels 1)\n(_dimensions 2 3px )\n", ""},
        {"frames given twice", head + "(_data_sets 7)\n" + body, ""},
        {"dimensions given twice", head + body + "(_dimensions 1 6 )\n", ""},
        {"type given twice", "(_data_type double)\n" + head + body, ""},
        {"byte order given twice", head + body + "(_byte_order lsb)\n", ""},
        {"an extra frame count", head + body + "(_data_sets 1)\n(_data_sets 2)\n", ""},
        {"written form", head + body, ""},
        {"exponent form", head + "(_data_sets 2e+00)\n(_channels 1.0)\n(_dimensions 2 3 )\n", ""},
        {"a third dimension", head + "(_data_sets 2)\n(_channels 1)\n(_dimensions 2 3 4)\n", ""},
        {"dimensions on two lines", head + "(_data_sets 2)\n(_channels 1)\n(_dimensions 2)\n(_dimensions 3)\n", ""},
        {"dimensions on two lines as the writer ends them",
         head + "(_data_sets 2)\n(_channels 1)\n(_dimensions 2 )\n(_dimensions 3 )\n", ""},
        {"one dimension, then two", head + "(_data_sets 2)\n(_channels 1)\n(_dimensions 2)\n(_dimensions 3 5 )\n",
         ""},
        {"one dimension alone", head + "(_data_sets 2)\n(_channels 1)\n(_dimensions 2)\n",
         "bad descriptor <dir>/descriptor: the _dimensions lines give fewer than two values"},
        {"two blanks before the dimensions", head + "(_data_sets 2)\n(_channels 1)\n(_dimensions  2 3 )\n",
         "bad descriptor <dir>/descriptor: dimensions are not positive whole numbers (read as 0)"},
        {"free text twice", head + body + "(_history a)\n(_history b)\n(_feature x)\n(_feature y)\n", ""},
        {"a later frame count more than the data holds", head + body + "(_data_sets 3)\n",
         "data file <dir>/data is shorter than its descriptor announces"},
        {"no number at the start", head + "(_data_sets abc)\n(_channels 1)\n(_dimensions 2 3 )\n",
         "bad descriptor <dir>/descriptor: data_sets is not a positive whole number (read as 0)"},
        {"a fraction", head + "(_data_sets 1.5)\n(_channels 1)\n(_dimensions 2 3 )\n",
         "bad descriptor <dir>/descriptor: data_sets is not a positive whole number (read as 1.5)"},
        {"a later line without a number", head + body + "(_channels x1)\n",
         "bad descriptor <dir>/descriptor: channels is not a whole number from 1 to 512 (read as 0)"},
        {"an infinite dimension", head + "(_data_sets 2)\n(_channels 1)\n(_dimensions inf 3 )\n",
         "bad descriptor <dir>/descriptor: dimensions are not positive whole numbers (read as inf)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = makeDir(tmp, c.name, c.descriptor, 12);
        if (c.message.empty()) {
            const cv::Mat vid = loadQuietly(dir, "t");
            EXPECT_EQ(vid.type(), CV_8U);
            EXPECT_EQ(vid.size[0], 2);
            EXPECT_EQ(vid.size[1], 2);
            EXPECT_EQ(vid.size[2], 3);
            continue;
        }
        std::string message = c.message;
        message.replace(message.find("<dir>"), 5, dir);
        EXPECT_CV_ERROR(loadQuietly(dir, "t"), -1, message);
    }
    // One million, as the writer's six significant digits put it.
    const std::string wide =
        makeDir(tmp, "wide", head + "(_data_sets 1)\n(_channels 1)\n(_dimensions 1 1e+06 )\n", 1000000);
    EXPECT_EQ(loadQuietly(wide, "t").size[2], 1000000);
}

// A sparse data file can be as long as the descriptor announces and still hold more than the
// machine's memory: the video is named before anything is allocated for it.
TEST(VolumeDirectory, AVolumeLargerThanMemoryIsRefusedByName) {
    TempDir tmp;
    const double frameBytes = 1024.0 * 1024.0;
    const long long frames = static_cast<long long>(PlatInd::physicalMemory() / frameBytes) + 1;
    const std::string dir = makeDir(tmp, "huge",
                                    "(_data_type unsigned_1)\n(_byte_order lsb)\n(_data_sets " +
                                        std::to_string(frames) + ")\n(_channels 1)\n(_dimensions 1024 1024 )\n",
                                    0);
    std::filesystem::resize_file(dir + "/data", static_cast<std::uintmax_t>(frames * frameBytes));
    EXPECT_CV_ERROR(MatVid::checkdat(dir), -1,
                    dttest::containing("video " + dir + " does not fit in memory: its " +
                                       std::to_string(static_cast<long long>(frames * frameBytes)) + " bytes are"));
}

// A video is one file's contents: the data file is opened once and every block is read from
// it, so a file moved over it or removed while the video loads changes nothing.
TEST(VolumeDirectory, AVolumeIsReadFromTheFileItOpened) {
    TempDir tmp;
    // 9 frames of 1 MB: a block each, read on several threads.
    const cv::Mat first = randomVolume(9, 256, 512, CV_64FC1, 21), second = randomVolume(9, 256, 512, CV_64FC1, 22);
    const std::string dir = tmp.file("v"), other = tmp.file("other");
    const struct {
        const char* name;
        std::function<void()> meanwhile;
    } cases[] = {
        {"another file moved over it",
         [&] { std::filesystem::rename(other + "/data", dir + "/data"); }},
        {"removed", [&] { std::filesystem::remove(dir + "/data"); }},
    };
    for (const auto& c : cases)
        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            ThreadCount count(threads);
            saveQuietly(dir, first, "double");
            saveQuietly(other, second, "double");
            DatDescriptor d;
            {
                StdoutCapture quiet;
                d = MatVid::checkdat(dir);
            }
            EXPECT_TRUE(sameVolume(video_detail::readDatFrames(dir, d, true, c.meanwhile), first));
        }
}
