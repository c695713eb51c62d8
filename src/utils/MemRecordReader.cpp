/*
 * Parses a record that MemRecordWriter laid down. The constructor checks the record name, the
 * version text and the payload size, then narrows payloadEnd_ to the payload. Each nextField()
 * reads a field header; the caller then makes exactly one call to a value reader or skipField(),
 * and that call moves pos_ past the value. Every read is bounded by payloadEnd_, so a truncated
 * record raises instead of reading on.
 */
#include "utils/MemRecordReader.h"

#include <cstdint>
#include <cstring>

#include "utils/memRecords.h"
#include "utils/raise.h"

namespace {
const char kVersion[] = "1.0";
}

MemRecordReader::MemRecordReader(char* mptr, std::size_t len, const char* name,
                                 const char* notFoundMessage)
    : pos_(mptr), payloadEnd_(mptr + len) {
    const std::size_t nameLen = std::strlen(name) + 1;
    // The name is compared with its NUL, so a buffer holding "abc" does not match the name "ab".
    if (len < nameLen || std::memcmp(mptr, name, nameLen) != 0) DT_RAISE(notFoundMessage);
    pos_ += nameLen;
    if (readText(payloadEnd_, "record version") != kVersion) DT_RAISE("Invalid Version of Decoder");
    const int size = readInt32(payloadEnd_, "record size");
    // The size is checked before payloadEnd_ is narrowed, so payloadEnd_ never moves past the
    // buffer's end.
    if (size < 0 || size > payloadEnd_ - pos_)
        DT_RAISE(cv::format("record %s: payload size %d does not fit in the %d bytes that remain", name, size,
                            static_cast<int>(payloadEnd_ - pos_)));
    payloadEnd_ = pos_ + size;
}

std::string MemRecordReader::readText(const char* limit, const char* what) {
    // The search stops at `limit`, so building the string from pos_ below cannot run past the
    // buffer.
    const void* nul = std::memchr(pos_, '\0', limit - pos_);
    if (nul == nullptr) DT_RAISE(cv::format("record truncated in the %s", what));
    std::string text(pos_);
    pos_ = static_cast<char*>(const_cast<void*>(nul)) + 1;
    return text;
}

int MemRecordReader::readInt32(const char* limit, const char* what) {
    std::int32_t v;
    if (limit - pos_ < static_cast<std::ptrdiff_t>(sizeof v)) DT_RAISE(cv::format("record truncated in the %s", what));
    // memcpy avoids an unaligned read; the bytes are in the order the writer's memcpy stored them.
    std::memcpy(&v, pos_, sizeof v);
    pos_ += sizeof v;
    return v;
}

bool MemRecordReader::nextField() {
    if (pos_ >= payloadEnd_) return false;
    field_ = readText(payloadEnd_, "field name");
    if (readText(payloadEnd_, "field version") != kVersion) DT_RAISE("Invalid Version of Parameter");
    fieldSize_ = readInt32(payloadEnd_, "field size");
    // Once this passes, the value readers and skipField() may step fieldSize_ bytes without
    // checking again.
    if (fieldSize_ < 0 || fieldSize_ > payloadEnd_ - pos_)
        DT_RAISE(cv::format("record field '%s': size %d does not fit in the %d bytes that remain", field_.c_str(),
                            fieldSize_, static_cast<int>(payloadEnd_ - pos_)));
    return true;
}

void MemRecordReader::expectFieldSize(int width) {
    if (fieldSize_ != width)
        DT_RAISE(cv::format("record field '%s': size %d, expected %d", field_.c_str(), fieldSize_, width));
}

int MemRecordReader::readInt() {
    expectFieldSize(4);
    return readInt32(payloadEnd_, "field value");
}

// The byte is read as unsigned, so 0 to 255 come back as stored and never as negative numbers.
int MemRecordReader::readEnum() {
    expectFieldSize(1);
    return static_cast<unsigned char>(*pos_++);
}

double MemRecordReader::readDouble() {
    expectFieldSize(8);
    double v;
    std::memcpy(&v, pos_, sizeof v);
    pos_ += sizeof v;
    return v;
}

void MemRecordReader::readMat(cv::Mat& value) {
    // The field's size is the matrix record's own size; the header and the elements must
    // fill it exactly.
    char* end = readMatrix(pos_, static_cast<std::size_t>(fieldSize_), value);
    // readMatrix is bounded by the field size, and a matrix shorter than its field is refused too.
    if (end - pos_ != fieldSize_)
        DT_RAISE(cv::format("record field '%s': size %d, but the matrix it holds takes %d bytes", field_.c_str(),
                            fieldSize_, static_cast<int>(end - pos_)));
    pos_ = end;
}

// The distance was checked against payloadEnd_ in nextField().
void MemRecordReader::skipField() { pos_ += fieldSize_; }
