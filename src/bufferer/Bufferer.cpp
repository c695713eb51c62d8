/*
 * Reads and writes a container of nested named records, each laid out as a NUL-terminated name,
 * the version string with its NUL, a 32-bit payload size and the payload. A writer fills a
 * temporary file and moves it onto its target in close, or in the destructor, only when no record
 * is left open, no write failed and no new exception is unwinding; otherwise the temporary is
 * removed. writeHeader returns the offset of a size placeholder that writeSize patches after the
 * payload, so the two calls must pair and nest. A reader keeps a stack of open records with their
 * end offsets, so each read is bounded by the innermost record or the file's end.
 */
#include "bufferer/Bufferer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include "bufferer/DescriptorInput.h"
#include "utils/raise.h"

// Containers store numbers in the machine's byte order, which is little-endian on every
// supported build; the raw copies below rely on it.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "containers are little-endian");
#endif

namespace {

// Written after every record name and required verbatim by readHeader; sizeof counts the NUL, so
// each header spends four bytes on it.
const char kVersion[] = "1.0";
// Longest record name a reader accepts; longer names are refused by the writer.
const std::size_t kMaxNameLength = 99;

// Only a plain output mode goes through a temporary file; modes with in or app open the path
// itself through a filebuf.
bool isWriting(std::ios_base::openmode mode) {
    return (mode & std::ios_base::out) && !(mode & std::ios_base::in) &&
           !(mode & std::ios_base::app);
}

}  // namespace

// uncaughtAtOpen_ lets the destructor tell an unwinding that began after construction from one
// already in progress when the object was made.
Bufferer::Bufferer(std::string path, std::ios_base::openmode mode, TemporaryName tmpName)
    : path_(std::move(path)), uncaughtAtOpen_(std::uncaught_exceptions()) {
    if (isWriting(mode)) {
        name_ = path_;
        openForWriting(tmpName);
        return;
    }
    // A mode without in keeps the file in source_ but leaves tmpPath_ empty, so close and the
    // destructor treat the object like a reader.
    auto file = std::make_unique<std::filebuf>();
    if (!file->open(path_, mode)) DT_RAISE(withPath("Cannot open the container"));
    if (mode & std::ios_base::in)
        openForReading(std::move(file));
    else
        source_ = std::move(file);
}

// Reads from an already open descriptor through DescriptorInput; path is used only in error
// messages.
Bufferer::Bufferer(int fd, std::string path) : path_(std::move(path)), uncaughtAtOpen_(std::uncaught_exceptions()) {
    openForReading(std::make_unique<DescriptorInput>(fd));
}

// fileEnd_ is the outermost read bound; it is found by seeking to the end and back, so the source
// must support seeking, and a failed seek yields -1 and raises.
void Bufferer::openForReading(std::unique_ptr<std::streambuf> source) {
    source_ = std::move(source);
    buff.rdbuf(source_.get());
    buff.seekg(0, std::ios_base::end);
    fileEnd_ = static_cast<std::int64_t>(buff.tellg());
    buff.seekg(0, std::ios_base::beg);
    if (fileEnd_ < 0 || !buff) DT_RAISE(withPath("Cannot determine the size of the container"));
}

// Writes the container as name inside folder; path_ is the folder's shown form of it, used only in
// messages.
Bufferer::Bufferer(const WriteFolder& folder, const std::string& name, TemporaryName tmpName)
    : path_(folder.shown(name)), folder_(folder), name_(name), uncaughtAtOpen_(std::uncaught_exceptions()) {
    openForWriting(tmpName);
}

// tmpPath_ is set only once the file is open; a non-empty tmpPath_ is what marks a writer with a
// temporary still to finish or discard.
void Bufferer::openForWriting(TemporaryName tmpName) {
    const std::string tmp = temporaryPathFor(name_, tmpName);
    out_ = openFreshFile(folder_, tmp);
    if (!out_) DT_RAISE(withPath("Cannot open the container for writing: " + std::string(std::strerror(errno))));
    tmpPath_ = tmp;
}

// The destructor never raises: where close would report a failure, it quietly discards the
// temporary instead.
Bufferer::~Bufferer() {
    if (tmpPath_.empty()) return;  // a reader's file closes with source_
    // A writer destroyed while an exception unwinds, or with a record left open, did not
    // finish: its partial file must not take the target's place.
    bool complete = writeDepth_ == 0 && std::uncaught_exceptions() <= uncaughtAtOpen_;
    // Comparing with uncaughtAtOpen_ rather than zero lets a writer created during an unwinding
    // still complete its file.
    if (complete) {
        const bool closed = std::fclose(out_) == 0;
        out_ = nullptr;
        complete = closed && !writeFailed_ && replaceFile(folder_, tmpPath_, name_).empty();
    }
    if (!complete) discardTemporary();
}

// Unlinks relative to the folder's descriptor; its result is ignored.
void Bufferer::discardTemporary() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    unlinkat(folder_.fd(), folder_.at(tmpPath_).c_str(), 0);
    tmpPath_.clear();
}

// A reader detaches the stream before freeing the buffer it points to.
void Bufferer::close() {
    if (tmpPath_.empty()) {
        buff.rdbuf(nullptr);
        source_.reset();
        return;
    }
    if (writeDepth_ != 0) {
        discardTemporary();
        DT_RAISE(withPath("Container closed inside an unfinished record"));
    }
    // The library buffers what fwrite took: a full disk may show only at the flush or the close.
    errno = 0;
    // errno is cleared first so that noteWriteFailure records the error of this call, not a stale
    // one.
    if (std::fflush(out_) != 0) noteWriteFailure();
    errno = 0;
    const bool closed = std::fclose(out_) == 0;
    out_ = nullptr;
    if (!closed) noteWriteFailure();
    if (writeFailed_) {
        discardTemporary();
        DT_RAISE(withPath("Failed writing the container: " + writeFailure()));
    }
    // replaceFile returns an empty string on success, otherwise the reason for its failure.
    const std::string failed = replaceFile(folder_, tmpPath_, name_);
    if (!failed.empty()) {
        discardTemporary();
        DT_RAISE(withPath("Cannot move the written container onto its target: " + failed));
    }
    // Cleared so that the destructor finds nothing left to finish.
    tmpPath_.clear();
}

std::string Bufferer::withPath(const std::string& what) const {
    return what + " (file " + path_ + ")";
}

void Bufferer::checkWriteStream(const std::string& what) {
    if (writeFailed_) DT_RAISE(withPath("Failed writing " + what + " to the container: " + writeFailure()));
}

// A short write is only recorded; it is raised later, at the end of the outermost record or in
// close.
void Bufferer::streamWrite(const char* data, std::size_t n) {
    errno = 0;
    if (std::fwrite(data, 1, n, out_) != n) noteWriteFailure();
}

// Keeps the first failure's errno; when the library set none, writeFailure falls back to a generic
// message.
void Bufferer::noteWriteFailure() {
    if (!writeFailed_) writeErrno_ = errno;
    writeFailed_ = true;
}

std::string Bufferer::writeFailure() const {
    if (writeErrno_ != 0) return std::strerror(writeErrno_);
    return "the output stream failed (no system error given)";
}

// ---------------------------------------------------------------------------------------
// Raw bytes

// Bytes of open records collect in memory, where their sizes are patched without seeking
// the stream; only large amounts go to the stream before their record is complete.
void Bufferer::writeBytes(const void* data, std::size_t n) {
    // Bytes are held in pending_ only inside a record and up to 1 MiB; a larger block first
    // flushes pending_ and goes straight to the stream. Both branches keep pendingBase_ +
    // pending_.size() == writePos_, so any offset at or past pendingBase_ maps into pending_.
    const std::size_t kMaxPending = 1 << 20;
    if (writeDepth_ > 0 && pending_.size() + n <= kMaxPending) {
        pending_.append(static_cast<const char*>(data), n);
    } else {
        flushPending();
        streamWrite(static_cast<const char*>(data), n);
        pendingBase_ += static_cast<std::int64_t>(n);
    }
    writePos_ += static_cast<std::int64_t>(n);
}

void Bufferer::flushPending() {
    streamWrite(pending_.data(), pending_.size());
    pendingBase_ += static_cast<std::int64_t>(pending_.size());
    pending_.clear();
}

// Bytes left in the innermost open record, or in the file when none is open.
std::int64_t Bufferer::remaining() const {
    return (open_.empty() ? fileEnd_ : open_.back().end) - readPos_;
}

void Bufferer::readBytes(void* data, std::size_t n) {
    // The bound is checked before reading, so a corrupt size cannot draw bytes from the next
    // record or past the file.
    if (static_cast<std::int64_t>(n) > remaining()) {
        if (open_.empty()) DT_RAISE(withPath("Unexpected end of container"));
        DT_RAISE(withPath("Data runs past the end of record \"" + open_.back().name + "\""));
    }
    buff.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
    if (buff.gcount() != static_cast<std::streamsize>(n)) DT_RAISE(withPath("Failed reading the container"));
    readPos_ += static_cast<std::int64_t>(n);
}

// Returns true only when a NUL ends the string within the bound; it returns false after maxLen
// characters without one or when the bound is used up. With maxLen 99, a 100th non-NUL byte is
// consumed and false returned.
bool Bufferer::readZeroTerminated(std::string& s, std::size_t maxLen) {
    s.clear();
    const std::int64_t avail = remaining();
    for (std::int64_t i = 0; i < avail; ++i) {
        const int c = buff.get();
        if (c == std::char_traits<char>::eof()) DT_RAISE(withPath("Failed reading the container"));
        ++readPos_;
        if (c == 0) return true;
        if (s.size() == maxLen) return false;
        s.push_back(static_cast<char>(c));
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Record framing

long Bufferer::writeHeader(const std::string& name) {
    // A name the reader could not match (empty, too long, or cut by a NUL) is refused
    // before anything is written.
    if (name.empty() || name.size() > kMaxNameLength || name.find('\0') != std::string::npos)
        DT_RAISE(withPath("Record name must be 1 to 99 bytes without NUL: \"" + name + "\""));
    // recordBase_ is where the outermost open record starts; writeSize refuses positions before
    // it.
    if (writeDepth_ == 0) recordBase_ = writePos_;
    ++writeDepth_;
    // The name goes out with its NUL through write(const std::string&).
    write(name);
    writeBytes(kVersion, sizeof(kVersion));
    // The offset of the size field, which the caller passes back to writeSize.
    const long pos = static_cast<long>(writePos_);
    const std::int32_t placeholder = 0;
    writeBytes(&placeholder, sizeof(placeholder));
    return pos;
}

void Bufferer::writeSize(long pos) {
    // Counts the bytes after the 4-byte field. Example: an int record "n" writes "n" NUL (2 bytes)
    // and the version (4), so pos is 6 past its start; after the field and 4 payload bytes
    // writePos_ is pos + 8 and size 4.
    const std::int64_t size = writePos_ - pos - 4;
    if (writeDepth_ == 0 || pos < recordBase_ || size < 0)
        DT_RAISE(withPath("writeSize without a matching writeHeader"));
    if (size > std::numeric_limits<std::int32_t>::max()) DT_RAISE(withPath("Record too large for its size field"));
    const std::int32_t size32 = static_cast<std::int32_t>(size);
    // At or past pendingBase_ the field is still in memory and is patched there.
    if (pos >= pendingBase_) {
        std::memcpy(&pending_[static_cast<std::size_t>(pos - pendingBase_)], &size32, sizeof(size32));
    } else {
        // The size field has already gone to the stream: patch it there.
        errno = 0;
        // After the patch the stream returns to pendingBase_, the end of everything it has been
        // given.
        if (fseeko(out_, pos, SEEK_SET) != 0) noteWriteFailure();
        streamWrite(reinterpret_cast<const char*>(&size32), sizeof(size32));
        errno = 0;
        if (fseeko(out_, pendingBase_, SEEK_SET) != 0) noteWriteFailure();
    }
    // Only the end of the outermost record flushes the buffer and raises an earlier write failure;
    // nested records keep buffering.
    if (--writeDepth_ == 0) {
        flushPending();
        checkWriteStream("a record");
    }
}

void Bufferer::readHeader(const std::string& name) {
    readHeader(name, false);
}

// closedByReadEnd is true for records read through the typed read functions, which close them with
// readEnd; other records are popped lazily once the next header lies at or past their end.
void Bufferer::readHeader(const std::string& name, bool closedByReadEnd) {
    // A record opened by a direct readHeader call has no readEnd: it is finished once its
    // payload is used up.
    while (!open_.empty() && !open_.back().closedByReadEnd && open_.back().end <= readPos_)
        open_.pop_back();

    std::string found;
    if (!readZeroTerminated(found, kMaxNameLength) || found != name) DT_RAISE(withPath("Header Mismatch!"));
    std::string version;
    if (!readZeroTerminated(version, kMaxNameLength) || version != kVersion) DT_RAISE(withPath("Version Mismatch!"));
    std::int32_t size = 0;
    readBytes(&size, sizeof(size));
    // The size is read first, so remaining() is what is left of the enclosing record or file,
    // which the payload must fit.
    if (size < 0 || size > remaining())
        DT_RAISE(
            withPath(cv::format("Record \"%s\" has a size (%d) that does not fit its container", name.c_str(), size)));
    open_.push_back({readPos_ + size, name, closedByReadEnd});
}

void Bufferer::readEnd() {
    CV_DbgAssert(!open_.empty() && open_.back().closedByReadEnd);
    // Leftover payload raises instead of being skipped.
    if (open_.back().end != readPos_)
        DT_RAISE(withPath("Record \"" + open_.back().name + "\" holds more data than its contents"));
    open_.pop_back();
}

// Every element takes at least minBytes, so the count is capped by the bytes remaining before
// anything is allocated: with 40 bytes left and minBytes 8 at most 5 are accepted.
int Bufferer::readCount(std::size_t minBytes) {
    std::int32_t count = 0;
    readBytes(&count, sizeof(count));
    if (count < 0 || static_cast<std::int64_t>(count) > remaining() / static_cast<std::int64_t>(minBytes))
        DT_RAISE(withPath(cv::format("Bad element count %d in record \"%s\"", count, open_.back().name.c_str())));
    return count;
}

// Stored as one byte, so values range from 0 to maxValue, at most 255.
int Bufferer::readEnum(const std::string& name, int maxValue) {
    unsigned char v = 0;
    read(name, v);
    if (v > maxValue) DT_RAISE(withPath(cv::format("Bad value %d in record \"%s\"", v, name.c_str())));
    return v;
}

// ---------------------------------------------------------------------------------------
// Strings

void Bufferer::write(const std::string& s) {
    // A string is written bare, with its NUL, and not as a record.
    writeBytes(s.c_str(), s.size() + 1);
}

void Bufferer::read(std::string& s) {
    // No length cap here; the string is still bounded by the enclosing record.
    if (!readZeroTerminated(s, std::numeric_limits<std::size_t>::max())) DT_RAISE(withPath("Unterminated string"));
}

// ---------------------------------------------------------------------------------------
// Numbers and flags

void Bufferer::write(std::string name, int v) {
    const long pos = writeHeader(name);
    const std::int32_t x = v;
    writeBytes(&x, sizeof(x));
    writeSize(pos);
}

void Bufferer::write(std::string name, double v) {
    const long pos = writeHeader(name);
    writeBytes(&v, sizeof(v));
    writeSize(pos);
}

void Bufferer::write(std::string name, unsigned char v) {
    const long pos = writeHeader(name);
    writeBytes(&v, 1);
    writeSize(pos);
}

// Stored as one byte, 0 or 1; reading takes any nonzero byte as true.
void Bufferer::write(std::string name, bool v) {
    write(std::move(name), static_cast<unsigned char>(v ? 1 : 0));
}

void Bufferer::read(std::string name, int& v) {
    readHeader(name, true);
    std::int32_t x = 0;
    readBytes(&x, sizeof(x));
    v = x;
    readEnd();
}

void Bufferer::read(std::string name, double& v) {
    readHeader(name, true);
    readBytes(&v, sizeof(v));
    readEnd();
}

void Bufferer::read(std::string name, unsigned char& v) {
    readHeader(name, true);
    readBytes(&v, 1);
    readEnd();
}

void Bufferer::read(std::string name, bool& v) {
    unsigned char b = 0;
    read(std::move(name), b);
    v = b != 0;
}

// ---------------------------------------------------------------------------------------
// Vectors

// Points are stored as their coordinates in order, which is how they lie in memory.
static_assert(sizeof(cv::Point2i) == 2 * sizeof(std::int32_t), "Point2i is x, y");
static_assert(sizeof(cv::Point3i) == 3 * sizeof(std::int32_t), "Point3i is x, y, z");

// A vector of fixed-width values: count, then the elements' bytes.
template <typename T>
void Bufferer::writePacked(const std::string& name, const std::vector<T>& v) {
    const long pos = writeHeader(name);
    const std::int32_t n = static_cast<std::int32_t>(v.size());
    writeBytes(&n, sizeof(n));
    writeBytes(v.data(), v.size() * sizeof(T));
    writeSize(pos);
}

// Appends the stored elements to v.
template <typename T>
void Bufferer::readPacked(const std::string& name, std::vector<T>& v) {
    readHeader(name, true);
    // The count is validated against sizeof(T) before the vector grows.
    const int n = readCount(sizeof(T));
    const std::size_t old = v.size();
    // Unlike readNested, which replaces its vector, this appends after the existing elements.
    v.resize(old + n);
    readBytes(v.data() + old, n * sizeof(T));
    readEnd();
}

// A vector of vectors: count, then one nested record "vec" per inner vector.
template <typename T>
void Bufferer::writeNested(const std::string& name, const std::vector<std::vector<T>>& v) {
    const long pos = writeHeader(name);
    const std::int32_t n = static_cast<std::int32_t>(v.size());
    writeBytes(&n, sizeof(n));
    // Each inner vector is a record of its own named "vec", framed and sized like any other.
    for (const std::vector<T>& inner : v) writePacked("vec", inner);
    writeSize(pos);
}

// Replaces v with the stored vectors.
template <typename T>
void Bufferer::readNested(const std::string& name, std::vector<std::vector<T>>& v) {
    v.clear();
    readHeader(name, true);
    // Smallest nested "vec" record: "vec" NUL, version, size and count.
    const int n = readCount(4 + 4 + 4 + 4);
    v.reserve(n);
    for (int i = 0; i < n; ++i) {
        v.emplace_back();
        readPacked("vec", v.back());
    }
    readEnd();
}

void Bufferer::write(std::string name, const std::vector<int>& v) { writePacked(name, v); }
void Bufferer::write(std::string name, const std::vector<double>& v) { writePacked(name, v); }
void Bufferer::write(std::string name, const std::vector<cv::Point2i>& v) { writePacked(name, v); }
void Bufferer::write(std::string name, const std::vector<cv::Point3i>& v) { writePacked(name, v); }
void Bufferer::write(std::string name, const std::vector<std::vector<int>>& v) { writeNested(name, v); }
void Bufferer::write(std::string name, const std::vector<std::vector<double>>& v) { writeNested(name, v); }
void Bufferer::read(std::string name, std::vector<int>& v) { readPacked(name, v); }
void Bufferer::read(std::string name, std::vector<double>& v) { readPacked(name, v); }
void Bufferer::read(std::string name, std::vector<cv::Point2i>& v) { readPacked(name, v); }
void Bufferer::read(std::string name, std::vector<cv::Point3i>& v) { readPacked(name, v); }
void Bufferer::read(std::string name, std::vector<std::vector<int>>& v) { readNested(name, v); }
void Bufferer::read(std::string name, std::vector<std::vector<double>>& v) { readNested(name, v); }

void Bufferer::write(std::string name, const std::vector<bool>& v) {
    // std::vector<bool> has no contiguous bool storage, so its values are copied into one byte
    // each.
    const std::vector<unsigned char> bytes(v.begin(), v.end());
    writePacked(name, bytes);
}

void Bufferer::read(std::string name, std::vector<bool>& v) {
    std::vector<unsigned char> bytes;
    readPacked(name, bytes);
    // Appends, as readPacked does.
    for (unsigned char b : bytes) v.push_back(b != 0);
}

void Bufferer::write(std::string name, const std::vector<std::string>& v) {
    const long pos = writeHeader(name);
    const std::int32_t n = static_cast<std::int32_t>(v.size());
    writeBytes(&n, sizeof(n));
    // The strings follow the count bare, each ended by its NUL.
    for (const std::string& s : v) write(s);
    writeSize(pos);
}

void Bufferer::read(std::string name, std::vector<std::string>& v) {
    v.clear();
    readHeader(name, true);
    const int n = readCount(1);  // each string holds at least its NUL
    for (int i = 0; i < n; ++i) {
        std::string s;
        read(s);
        v.push_back(std::move(s));
    }
    readEnd();
}
