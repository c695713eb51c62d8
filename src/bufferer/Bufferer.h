#pragma once
#include <opencv2/core.hpp>

#include <cstdint>
#include <fstream>
#include <ios>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "utils/atomicFile.h"

class CovMatrix;
class DytexOptions;
class DytexRegOptions;
class Dytex;
class DytexMix;
class PatchOptions;
class PatchExtractor;

// Binary container of named, versioned records. Every record is
//   name bytes, NUL | "1.0", NUL | int32 size of what follows | payload
// and payloads may hold nested records; numbers are little-endian int32, binary64
// doubles and single bytes. Records are written and read back strictly in order; a
// reader checks the name and version of every record it reads.
//
// Writing goes to a temporary file beside the target ("<path>.tmp", or with the process id
// before ".tmp" when asked for, made anew as atomicFile.h makes it), which replaces the target only at a
// successful close (or when the writer is destroyed with every record finished and no
// exception unwinding): an interrupted writer never leaves a partial container under the
// target's name. Reading treats the file as untrusted: every record must lie inside its
// enclosing record (or the file), every count and size is checked against the bytes that
// remain before anything is allocated, and every record's payload must be consumed
// exactly. Failures raise cv::Exception; every message the container raises ends with
// " (file <path>)", so that a program reading many containers says which one failed.
class Bufferer {
public:
    Bufferer(std::string path, std::ios_base::openmode mode, TemporaryName tmpName = TemporaryName::fixed);
    // A reader of the file open as the descriptor `fd`, which it takes over (and closes, also
    // when it raises), read from its start; `path` names the file in messages.
    Bufferer(int fd, std::string path);
    // A writer of the file `name` of `folder`.
    Bufferer(const WriteFolder& folder, const std::string& name, TemporaryName tmpName = TemporaryName::fixed);
    ~Bufferer();
    Bufferer(const Bufferer&) = delete;
    Bufferer& operator=(const Bufferer&) = delete;

    // Finishes the container: for a writer, flushes, checks every write and moves the
    // file onto its target; raises when anything failed (the target is then untouched).
    void close();

    // Low-level record framing.
    long writeHeader(const std::string& name);
    void writeSize(long pos);
    void readHeader(const std::string& name);
    // A NUL-terminated string without record framing.
    void write(const std::string& s);
    void read(std::string& s);

    // Primitive records.
    void write(std::string name, int v);
    void write(std::string name, double v);
    void write(std::string name, unsigned char v);
    void write(std::string name, bool v);
    void write(std::string name, const std::vector<int>& v);
    void write(std::string name, const std::vector<double>& v);
    void write(std::string name, const std::vector<bool>& v);
    void write(std::string name, const std::vector<std::string>& v);
    void write(std::string name, const std::vector<cv::Point2i>& v);
    void write(std::string name, const std::vector<cv::Point3i>& v);
    void write(std::string name, const std::vector<std::vector<int>>& v);
    void write(std::string name, const std::vector<std::vector<double>>& v);

    // Readers of numbers overwrite the target; readers of number, flag and point lists
    // append to it; the string-list and list-of-lists readers replace it.
    void read(std::string name, int& v);
    void read(std::string name, double& v);
    void read(std::string name, unsigned char& v);
    void read(std::string name, bool& v);
    void read(std::string name, std::vector<int>& v);
    void read(std::string name, std::vector<double>& v);
    void read(std::string name, std::vector<bool>& v);
    void read(std::string name, std::vector<std::string>& v);
    void read(std::string name, std::vector<cv::Point2i>& v);
    void read(std::string name, std::vector<cv::Point3i>& v);
    void read(std::string name, std::vector<std::vector<int>>& v);
    void read(std::string name, std::vector<std::vector<double>>& v);

    // Point record "Point3i" and matrix records (CV_64F, CV_8U or CV_64FC3; two or three
    // dimensions). A stored empty matrix leaves the target as it was; the matrix-list
    // reader appends.
    void write(const cv::Point3i& p);
    void read(cv::Point3i& p);
    void write(std::string name, const cv::Mat& mtx);
    void read(std::string name, cv::Mat& mtx);
    void write(std::string name, const std::vector<cv::Mat>& mats);
    void read(std::string name, std::vector<cv::Mat>& mats);

    // Model records under fixed names. The model readers also check the values read
    // (dytexValueFault, mixtureValueFault) and raise, naming the file, the component and the
    // matrix, when one is unsound.
    void write(const DytexOptions& opt);
    void read(DytexOptions& opt);
    void write(const DytexRegOptions& opt);
    void read(DytexRegOptions& opt);
    void write(const CovMatrix& cov);
    void read(CovMatrix& cov);
    void write(const Dytex& dt);
    void read(Dytex& dt);
    void write(const DytexMix& dtm);
    void read(DytexMix& dtm);

    // Patch records under fixed names.
    void write(const PatchOptions& opt);
    void read(PatchOptions& opt);
    void write(const PatchExtractor& pe);
    void read(PatchExtractor& pe);

private:
    // An open record being read: where its payload ends, and its name for messages.
    struct OpenRecord {
        std::int64_t end;
        std::string name;
        bool closedByReadEnd;  // false for records opened by the public readHeader
    };

    // Checks the next record's header and opens it; the typed readers pass true and end
    // the record with readEnd.
    void readHeader(const std::string& name, bool closedByReadEnd);
    void writeBytes(const void* data, std::size_t n);
    void flushPending();
    void readBytes(void* data, std::size_t n);
    // Reads bytes up to a NUL (consumed, not stored), at most maxLen bytes before it and
    // never past the enclosing record. False when no NUL comes within those bounds.
    bool readZeroTerminated(std::string& s, std::size_t maxLen);
    // Ends the record opened by the last readHeader: its payload must be used up.
    void readEnd();
    // Bytes left in the innermost open record (or the file).
    std::int64_t remaining() const;
    // Reads a count and checks that `count` elements of at least `minBytes` each fit in
    // what remains of the enclosing record.
    int readCount(std::size_t minBytes);
    // Reads a "Dytex" record without judging its values.
    void readModel(Dytex& dt);
    // Reads a one-byte enumerator record and checks it is at most `maxValue`.
    int readEnum(const std::string& name, int maxValue);
    template <typename T>
    void writePacked(const std::string& name, const std::vector<T>& v);
    template <typename T>
    void readPacked(const std::string& name, std::vector<T>& v);
    template <typename T>
    void writeNested(const std::string& name, const std::vector<std::vector<T>>& v);
    template <typename T>
    void readNested(const std::string& name, std::vector<std::vector<T>>& v);
    void checkWriteStream(const std::string& what);
    // Writes to the stream, keeping the system's reason when the stream fails (a full disk).
    void streamWrite(const char* data, std::size_t n);
    void noteWriteFailure();
    // Why writing failed: the system's words for the first failed write, or the stream state.
    std::string writeFailure() const;
    // `what` followed by " (file <path>)": the form of every message the container raises.
    std::string withPath(const std::string& what) const;
    void discardTemporary();

    void openForWriting(TemporaryName tmpName);
    // Reads from `source` from its start, whose end is found by seeking.
    void openForReading(std::unique_ptr<std::streambuf> source);

    std::istream buff{nullptr};               // a reader's stream ...
    std::unique_ptr<std::streambuf> source_;  // ... and the file it reads
    std::string path_;              // the file as messages name it
    WriteFolder folder_;            // a writer's folder ...
    std::string name_;              // ... and its target there
    std::string tmpPath_;           // non-empty while a writer has not been committed (in folder_)
    std::FILE* out_ = nullptr;      // a writer's temporary file while open
    bool writeFailed_ = false;      // a write to it failed
    int writeDepth_ = 0;            // records opened by writeHeader and not yet sized
    std::int64_t writePos_ = 0;     // offset of the next byte to write
    std::int64_t recordBase_ = 0;   // offset of the open top-level record
    std::string pending_;           // bytes not yet handed to the stream ...
    std::int64_t pendingBase_ = 0;  // ... starting at this offset
    std::int64_t readPos_ = 0;      // offset of the next byte to read
    std::int64_t fileEnd_ = 0;
    std::vector<OpenRecord> open_;  // records being read, innermost last
    int uncaughtAtOpen_ = 0;        // exceptions in flight when the writer was opened
    int writeErrno_ = 0;            // errno of the first failed write, 0 when none or unknown
};
