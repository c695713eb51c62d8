// The volume directory: a text "descriptor" and a raw "data" file.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "platInd/platInd.h"
#include "utils/parallelUnits.h"
#include "utils/raise.h"
#include "utils/regularFile.h"
#include "utils/utils.h"
#include "video/MatVid.h"
#include "video/detail/DatFrames.h"

DatDescriptor::DatDescriptor() : data_sets(0), channels(0) {}

namespace {

const char* const kUnsigned1 = "unsigned_1";

// Sizes are written as whole numbers: the default six significant digits would turn
// 1234567 into 1.23457e+06, which reads back as another size.
void writeNumber(std::ostream& out, double v) {
    if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9e15)
        out << static_cast<long long>(v);
    else
        out << v;
}

// A size read from a descriptor must be a finite positive whole number no larger than
// `limit`.
bool isCount(double v, double limit) {
    return std::isfinite(v) && v >= 1 && v <= limit && v == std::floor(v);
}

// Value text split at every blank; empty words count, splitting stops when nothing is
// left after a blank.
std::vector<std::string> splitWords(std::string rest) {
    std::vector<std::string> words;
    do {
        std::string word;
        strtok2(rest, " ", word, rest);
        words.push_back(word);
    } while (!rest.empty());
    return words;
}

std::string badDescriptor(const std::string& path, const std::string& what) {
    return "bad descriptor " + path + ": " + what;
}

// A size word: the number at its start as strtod reads it ("24abc" is 24, "0x18" is 24), 0 when
// it starts with none. Whether that is a usable count is decided when the volume is loaded.
double readSize(const std::string& word) { return std::strtod(word.c_str(), nullptr); }

// "<what> (read as <value>)": the size as it was read, so that a word without a number at its start
// shows as the 0 it gave.
std::string readAs(const char* what, double v) { return cv::format("%s (read as %.17g)", what, v); }

// Spellings of the byte orders, compared without regard to case. Descriptors written
// elsewhere spell little-endian order in many ways; the data is read in that order.
const std::vector<std::string> kLittleEndian = {"lsb",          "le",           "little", "little-endian",
                                                "little_endian", "littleendian", "ieee-le"};
const std::vector<std::string> kBigEndian = {"msb", "be", "big", "big-endian", "big_endian", "bigendian", "ieee-be"};

bool isOneOf(const std::string& order, const std::vector<std::string>& spellings) {
    std::string lower = order;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(spellings.begin(), spellings.end(), lower) != spellings.end();
}

// Why 8-byte data in byte order `order` cannot be read as stored; "" when it can. Data
// written without a byte-order line is in the machine's (little-endian) order.
std::string unreadableOrder(const std::string& order) {
    if (order.empty() || isOneOf(order, kLittleEndian)) return "";
    const std::string named = "byte order \"" + order + "\"";
    if (isOneOf(order, kBigEndian)) return named + " is big-endian; 8-byte data is read in little-endian order only";
    std::string known;
    for (const std::string& spelling : kLittleEndian) known += (known.empty() ? "" : ", ") + spelling;
    return named + " is not a little-endian order (" + known + ", in any case)";
}

// What loaddat needs of a descriptor before it allocates anything.
void checkLoadable(const DatDescriptor& d, const std::string& path) {
    const double maxInt = std::numeric_limits<int>::max();
    if (d.dimensions.size() < 2) DT_RAISE(badDescriptor(path, "the _dimensions lines give fewer than two values"));
    for (int i = 0; i < 2; ++i)
        if (!isCount(d.dimensions[i], maxInt))
            DT_RAISE(badDescriptor(path, readAs("dimensions are not positive whole numbers", d.dimensions[i])));
    if (!isCount(d.channels, CV_CN_MAX))
        DT_RAISE(badDescriptor(path, readAs("channels is not a whole number from 1 to 512", d.channels)));
    if (!isCount(d.data_sets, maxInt))
        DT_RAISE(badDescriptor(path, readAs("data_sets is not a positive whole number", d.data_sets)));
    // Only 8-byte elements in another order would be misread: a byte has no order.
    if (video_detail::datElementBytes(d) > 1) {
        const std::string unreadable = unreadableOrder(d.byte_order);
        if (!unreadable.empty()) DT_RAISE(badDescriptor(path, unreadable));
    }
}

}  // namespace

void MatVid::savedatinfo(std::string filename, DatDescriptor desc) {
    std::ofstream out(filename + "/descriptor");
    if (!out) DT_RAISE("Unable to open descriptor file");
    out << "(_data_type " << desc.data_type << ")\n";
    out << "(_byte_order " << desc.byte_order << ")\n";
    out << "(_data_sets ";
    writeNumber(out, desc.data_sets);
    out << ")\n(_channels ";
    writeNumber(out, desc.channels);
    out << ")\n(_dimensions ";
    for (size_t i = 0; i < 2; ++i) {
        writeNumber(out, i < desc.dimensions.size() ? desc.dimensions[i] : 0.0);
        out << " ";
    }
    out << ")\n";
    if (!desc.history.empty()) out << "(_history " << desc.history << ")\n";
    out.close();
    if (!out) DT_RAISE("Unable to write descriptor file " + filename + "/descriptor");
}

int MatVid::savedat(std::string filename, const cv::Mat& input, std::string ftype,
                    std::string history, std::string /*opt*/) {
    CV_Assert(input.dims == 3);
    DatDescriptor desc;
    desc.data_type = ftype;
    desc.byte_order = "lsb";
    desc.data_sets = input.size[0];
    desc.channels = input.channels();
    desc.dimensions = {double(input.size[1]), double(input.size[2])};
    desc.history = history;

    PlatInd::makedir(filename);  // an existing directory is fine
    savedatinfo(filename, desc);

    const std::string path = filename + "/data";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) DT_RAISE("Unable to open data file " + path);
    // The stored element type always follows the declared one.
    const int depth = ftype == kUnsigned1 ? CV_8U : CV_64F;
    cv::Mat converted;
    std::vector<cv::Mat> planes;
    for (int f = 0; f < input.size[0]; ++f) {
        frame(input, f).convertTo(converted, depth);  // rounds and clamps for 8 bits
        cv::split(converted, planes);
        for (const cv::Mat& p : planes)
            for (int y = 0; y < p.rows; ++y)
                out.write(reinterpret_cast<const char*>(p.ptr(y)),
                          static_cast<std::streamsize>(p.cols * p.elemSize()));
    }
    out.close();
    if (!out) DT_RAISE("Unable to write data file " + path);
    progress() << "return" << std::endl;
    return 0;
}

DatDescriptor MatVid::loaddatinfo(std::string filename, int verbose) {
    DatDescriptor d;
    const std::string path = filename + "/descriptor";
    refuseUnlessRegularFile(path);
    std::ifstream in(path);
    std::string line;
    // A key given again overrides the earlier line; "_dimensions" lines append their values
    // (up to two a line), and the first two values are the ones used.
    while (in && std::getline(in, line)) {
        // A descriptor written on Windows keeps its carriage returns here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 2 || line.front() != '(' || line.back() != ')') continue;
        std::string key, value;
        strtok2(line.substr(1, line.size() - 2), " ", key, value);
        const std::vector<std::string> words = splitWords(value);
        if (key == "_data_type") {
            d.data_type = words[0];
        } else if (key == "_byte_order") {
            d.byte_order = words[0];
        } else if (key == "_data_sets") {
            d.data_sets = readSize(words[0]);
        } else if (key == "_channels") {
            d.channels = readSize(words[0]);
        } else if (key == "_dimensions") {
            // A line of one value ("(_dimensions 32)" then "(_dimensions 40)") appends that
            // value; words after the second are not read. Words split at single blanks, so an
            // empty word between two blanks reads as 0 and is refused when loading.
            d.dimensions.push_back(readSize(words[0]));
            if (words.size() > 1) d.dimensions.push_back(readSize(words[1]));
        } else if (key == "_feature") {
            d.feature = words[0];
        } else if (key == "_history") {
            d.history = value;
        } else {
            progress() << "loaddat:badkey: " << "unrecognized descriptor key: " << key << "\n";
        }
    }
    if (verbose) {
        progress() << "data_type:  " << d.data_type << "\n";
        progress() << "byte_order: " << d.byte_order << "\n";
        progress() << "data_sets:  " << d.data_sets << "\n";
        progress() << "channels:   " << d.channels << "\n";
        progress() << "dimensions: ";
        if (d.dimensions.size() >= 2)
            progress() << d.dimensions[0] << " x " << d.dimensions[1];
        progress() << "\n";
        progress() << "feature:    " << d.feature << "\n";
    }
    return d;
}

DatDescriptor MatVid::checkdat(std::string filename, int verbose) {
    const std::string descriptor = filename + "/descriptor";
    refuseUnlessRegularFile(descriptor);
    if (!PlatInd::fexist(descriptor)) DT_RAISE("Unable to open descriptor file " + descriptor);
    const DatDescriptor d = loaddatinfo(filename, verbose);
    checkLoadable(d, descriptor);

    // Compare the announced size with the file before anything is allocated for it.
    const std::string path = filename + "/data";
    refuseUnlessRegularFile(path);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) DT_RAISE("Unable to open data file " + path);
    const double needed = d.data_sets * d.channels * d.dimensions[0] * d.dimensions[1] * video_detail::datElementBytes(d);
    const double available = static_cast<double>(in.tellg());
    if (needed > available) DT_RAISE("data file " + path + " is shorter than its descriptor announces");
    // A sparse file can be as long as a descriptor claims and still not fit in memory: the
    // volume is refused by name before any work rather than when its memory is mapped, or
    // when a container's limit kills the process without a word.
    const double memory = PlatInd::usableMemory();
    if (needed > memory)
        DT_RAISE(cv::format("video %s does not fit in memory: its %.0f bytes are more than the %.0f bytes this "
                            "process may use (the machine's memory, or its container's limit when lower)",
                            filename.c_str(), needed, memory));
    return d;
}

cv::Mat MatVid::loaddat(std::string filename, std::string opt) {
    const DatDescriptor d = checkdat(filename, checkOptionInStr(opt, "d"));
    return video_detail::readDatFrames(filename, d, checkOptionInStr(opt, "t"));
}
