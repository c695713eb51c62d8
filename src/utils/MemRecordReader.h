#pragma once
#include <cstddef>
#include <opencv2/core.hpp>
#include <string>

// Reads a record written by MemRecordWriter from a buffer of known length, field by field.
// Every size is checked against the bytes that remain, so a damaged or truncated record
// raises an error and never reads outside the buffer.
class MemRecordReader {
public:
    // Checks the record name (else raises `notFoundMessage`) and the version, and reads
    // the payload size.
    MemRecordReader(char* mptr, std::size_t len, const char* name, const char* notFoundMessage);

    // Reads the next field's name, version and size; false once the payload is consumed.
    bool nextField();
    const std::string& fieldName() const { return field_; }

    // Value readers for the current field: each requires the stored size to equal the
    // value's width.
    int readInt();
    int readEnum();
    double readDouble();
    void readMat(cv::Mat& value);
    // Skips the current field by its stored size.
    void skipField();

    char* position() const { return pos_; }

private:
    std::string readText(const char* limit, const char* what);
    int readInt32(const char* limit, const char* what);
    void expectFieldSize(int width);

    char* pos_;
    char* payloadEnd_;
    std::string field_;
    int fieldSize_ = 0;
};
