#pragma once
#include <opencv2/core.hpp>

// Writes a named, versioned record into a caller's buffer: record name + NUL, "1.0" + NUL,
// int32 payload size, then fields made of name + NUL, "1.0" + NUL, int32 value size and the
// value. The caller provides enough room.
class MemRecordWriter {
public:
    MemRecordWriter(char* mptr, const char* name);
    void writeInt(const char* name, int value);      // 4 bytes
    void writeEnum(const char* name, int value);     // 1 byte: the enumerator's value
    void writeDouble(const char* name, double value);  // 8 bytes
    void writeMat(const char* name, cv::Mat& value);   // a matrix record
    // Stores the payload size and returns the position behind the record.
    char* finish();

private:
    void fieldHeader(const char* name, int size);
    char* sizeField_;
    char* pos_;
};
