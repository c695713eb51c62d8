/*
 * Reads the descriptor's bytes into a 64 KiB buffer that underflow refills; seeking moves the
 * descriptor and empties the buffer, so the next read refills from the new position.
 */
#include "bufferer/DescriptorInput.h"

#include <cerrno>

#include <unistd.h>

// The get area starts empty, so the first read calls underflow.
DescriptorInput::DescriptorInput(int fd) : fd_(fd), buffer_(1 << 16) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
}

DescriptorInput::~DescriptorInput() { close(fd_); }

DescriptorInput::int_type DescriptorInput::underflow() {
    ssize_t n = 0;
    do {
        n = read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
    return traits_type::to_int_type(*gptr());
}

DescriptorInput::pos_type DescriptorInput::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode) {
    // The descriptor is ahead of the stream by the bytes buffered and not yet taken.
    int whence = SEEK_END;
    if (dir == std::ios_base::beg) whence = SEEK_SET;
    if (dir == std::ios_base::cur) {
        whence = SEEK_CUR;
        // With 100 bytes buffered and 30 taken, the descriptor is 70 bytes ahead, so a relative
        // offset is reduced by 70.
        off -= egptr() - gptr();
    }
    const off_t at = lseek(fd_, static_cast<off_t>(off), whence);
    if (at < 0) return pos_type(off_type(-1));
    // Emptied so buffered bytes from the old position are never served.
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return pos_type(static_cast<off_type>(at));
}

DescriptorInput::pos_type DescriptorInput::seekpos(pos_type pos, std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}
