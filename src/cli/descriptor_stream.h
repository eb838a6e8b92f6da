// DescriptorBuffer: a stream buffer over an open file descriptor, so that
// standard input and output are read and written where they stand (a file
// opened for appending stays appended to) instead of being opened again by
// name. Reads and writes go through a 64 KiB buffer; seeking works when the
// descriptor can seek. error() keeps the errno of the first failed read,
// write or seek. The descriptor is not closed.
#pragma once

#include <streambuf>
#include <vector>

namespace zubrix {

class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int descriptor);
    ~DescriptorBuffer() override;
    DescriptorBuffer(const DescriptorBuffer&) = delete;
    DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

    int error() const { return error_; }

protected:
    int_type underflow() override;
    int_type overflow(int_type c) override;
    int sync() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;

private:
    bool flushOutput();

    int descriptor_;
    int error_ = 0;
    std::vector<char> readBuffer_, writeBuffer_;
};

}  // namespace zubrix
