/*
 * Lays a record down front to back. The constructor writes the name, the version and a zero
 * placeholder for the payload size, and remembers where that placeholder is. Field writers then
 * append headers and values. finish() must come last, because it patches the size. No bounds are
 * checked.
 */
#include "utils/MemRecordWriter.h"

#include <cstdint>
#include <cstring>

#include "utils/memRecords.h"

namespace {
const char kVersion[] = "1.0";

char* putText(char* p, const char* text) {
    const std::size_t n = std::strlen(text) + 1;  // with its NUL
    std::memcpy(p, text, n);
    return p + n;
}

char* putInt32(char* p, std::int32_t v) {
    std::memcpy(p, &v, sizeof v);
    return p + sizeof v;
}
}  // namespace

MemRecordWriter::MemRecordWriter(char* mptr, const char* name) {
    pos_ = putText(mptr, name);
    pos_ = putText(pos_, kVersion);
    sizeField_ = pos_;
    pos_ = putInt32(pos_, 0);  // placeholder until finish()
}

void MemRecordWriter::fieldHeader(const char* name, int size) {
    pos_ = putText(pos_, name);
    pos_ = putText(pos_, kVersion);
    pos_ = putInt32(pos_, size);
}

void MemRecordWriter::writeInt(const char* name, int value) {
    fieldHeader(name, 4);
    pos_ = putInt32(pos_, value);
}

// Only the low byte of `value` is stored.
void MemRecordWriter::writeEnum(const char* name, int value) {
    fieldHeader(name, 1);
    *pos_++ = static_cast<char>(value);
}

void MemRecordWriter::writeDouble(const char* name, double value) {
    fieldHeader(name, 8);
    std::memcpy(pos_, &value, sizeof value);
    pos_ += sizeof value;
}

void MemRecordWriter::writeMat(const char* name, cv::Mat& value) {
    // The matrix record's own leading size doubles as the field's size.
    pos_ = putText(pos_, name);
    pos_ = putText(pos_, kVersion);
    pos_ = writeMatrix(pos_, value);
}

char* MemRecordWriter::finish() {
    // The size counts the bytes after the size field. For example, one writeInt("n", ...) gives 2
    // + 4 + 4 + 4 = 14.
    putInt32(sizeField_, static_cast<std::int32_t>(pos_ - (sizeField_ + 4)));
    return pos_;
}
