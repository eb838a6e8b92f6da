/*
 * A single loop feeds the decompressor from one descriptor and empties it into the other: wait
 * briefly for input, hand over what came, write what was restored. Both buffers are reused in each
 * round, so the output is written out in full before the next call fills it again.
 */
#include "cli/piecewise.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli/run_failure.h"

namespace zubrix {

namespace {

bool writeAll(int output, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(output, data, size);
        // An interrupted write took nothing, so the same bytes are tried again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

Result decompressPiecewise(int input, int output, const Options& options, const Progress& progress) {
    // How long to wait for input before looking for restored segments.
    constexpr int kWaitMilliseconds = 50;
    Decompressor decompressor(options, progress, Archives::all);
    std::vector<uint8_t> inBytes(1 << 16), outBytes(1 << 16);
    InBuffer in{inBytes.data(), 0, 0};
    bool inputEnded = false;
    while (true) {
        // Reading overwrites the buffer, so it waits until the last bytes are used up. After a
        // timeout the decompressor is called with empty input, which lets it hand out segments
        // finished meanwhile.
        if (in.pos == in.size && !inputEnded) {
            in.pos = in.size = 0;
            pollfd ready{input, POLLIN, 0};
            int polled = poll(&ready, 1, kWaitMilliseconds);
            if (polled < 0 && errno != EINTR) return runFailure(Status::readFailed, Side::input, errno);
            if (polled > 0) {
                ssize_t got = read(input, inBytes.data(), inBytes.size());
                if (got < 0 && errno != EINTR && errno != EAGAIN) return runFailure(Status::readFailed, Side::input, errno);
                if (got > 0) in.size = static_cast<std::size_t>(got);
                inputEnded = got == 0;
            }
        }
        OutBuffer out{outBytes.data(), outBytes.size(), 0};
        Result result = decompressor.code(in, out, inputEnded ? StreamAction::finish : StreamAction::run);
        // Written before the result is looked at, so that data restored ahead of a failure still
        // reaches the output.
        if (!writeAll(output, outBytes.data(), out.pos)) return runFailure(Status::writeFailed, Side::output, errno);
        if (!result || decompressor.ended()) return result;
    }
}

}  // namespace zubrix
