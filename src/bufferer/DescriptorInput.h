#pragma once
#include <streambuf>
#include <vector>

// The bytes of a file open as a descriptor, read through a buffer, for a stream: a file that
// was opened once, and checked on that descriptor, is read from it rather than opened again
// by name. Owns the descriptor and closes it when destroyed. Seeking moves the descriptor
// (lseek); a failed read ends the input as the end of the file does.
class DescriptorInput : public std::streambuf {
public:
    explicit DescriptorInput(int fd);
    ~DescriptorInput() override;
    DescriptorInput(const DescriptorInput&) = delete;
    DescriptorInput& operator=(const DescriptorInput&) = delete;

protected:
    int_type underflow() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    int fd_;
    std::vector<char> buffer_;
};
