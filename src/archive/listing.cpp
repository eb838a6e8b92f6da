#include "archive/listing.h"

#include <algorithm>
#include <cstdint>

#include "archive/segmented.h"
#include "toolkit/big_endian.h"

namespace zubrix::detail {

namespace {

// The archive's bytes in order: read into memory, or passed over.
class Walk {
public:
    explicit Walk(std::streambuf& in) : in_(in) {}

    // Reads up to `size` bytes; returns how many (fewer at the end).
    std::size_t read(uint8_t* data, std::size_t size) {
        std::size_t got = 0;
        try {
            while (got < size) {
                std::streamsize step = in_.sgetn(reinterpret_cast<char*>(data + got), static_cast<std::streamsize>(size - got));
                if (step <= 0) break;
                got += static_cast<std::size_t>(step);
            }
        } catch (...) {
            failed_ = true;
        }
        position_ += static_cast<int64_t>(got);
        return got;
    }

    // Passes over `size` bytes: false when the input ends first. A seek
    // cannot tell where the input ends, so the end is measured once and
    // every skip is checked against it.
    bool skip(uint64_t size) {
        if (end_ == kUnknown) end_ = measureEnd();
        if (end_ >= 0) {
            uint64_t left = static_cast<uint64_t>(end_ - position_);
            uint64_t step = std::min(size, left);
            const std::streampos failedSeek(-1);
            if (in_.pubseekoff(static_cast<std::streamoff>(step), std::ios_base::cur, std::ios_base::in) != failedSeek) {
                position_ += static_cast<int64_t>(step);
                return step == size;
            }
            end_ = kUnseekable;
        }
        uint8_t scratch[1 << 16];
        while (size > 0) {
            std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(size, sizeof scratch));
            if (read(scratch, want) != want) return false;
            size -= want;
        }
        return true;
    }

    int64_t position() const { return position_; }
    bool failed() const { return failed_; }

private:
    static constexpr int64_t kUnknown = -2, kUnseekable = -1;

    // The position of the input's end, or kUnseekable; the input stays where it was.
    int64_t measureEnd() {
        const std::streampos failedSeek(-1);
        try {
            std::streampos here = in_.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
            if (here == failedSeek) return kUnseekable;
            std::streampos end = in_.pubseekoff(0, std::ios_base::end, std::ios_base::in);
            if (in_.pubseekpos(here, std::ios_base::in) != here || end == failedSeek) return kUnseekable;
            return position_ + static_cast<int64_t>(end - here);
        } catch (...) {
            return kUnseekable;
        }
    }

    std::streambuf& in_;
    int64_t position_ = 0;
    int64_t end_ = kUnknown;
    bool failed_ = false;
};

// One archive whose first `got` bytes are in `head`, up to its last byte.
RunResult walkOne(Walk& walk, uint8_t* head, std::size_t got, ArchiveLayout& layout, bool withFrames) {
    auto cut = [&walk] {
        return failureAt(walk.failed() ? RunStatus::readFailed : RunStatus::unexpectedEnd, walk.position());
    };
    layout.offset = walk.position() - static_cast<int64_t>(got);
    // The header, checked by the decoder's own reader over the bytes read.
    const bool segmented = got == 3 && head[2] == 's';
    got += walk.read(head + got, (segmented ? kSegmentedHeaderBytes : 8) - got);
    ByteReader headerBytes(head, got);
    AnyArchiveHeader header;
    RunResult checked = readAnyArchiveHeader(headerBytes, header);
    if (checked.status != RunStatus::ok) {
        // Only the segmented form's failures carry a position.
        if (segmented) checked.position += layout.offset;
        return walk.failed() ? cut() : checked;
    }
    layout.segmented = segmented;
    if (!segmented) {
        layout.digit = header.single.digit;
        layout.segments = 1;
        layout.dataSize = static_cast<uint64_t>(header.single.size);
        if (layout.dataSize == 0) {
            // Its one empty block, exactly as the decoder requires it.
            static const uint8_t kEmptyBlock[] = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00};
            const int64_t block = walk.position();
            uint8_t bytes[sizeof kEmptyBlock];
            std::size_t read = walk.read(bytes, sizeof bytes);
            if (walk.failed()) return cut();
            if (read != sizeof bytes || !std::equal(bytes, bytes + read, kEmptyBlock)) return bytesAfterArchive(block);
        } else {
            layout.toEnd = true;
            walk.skip(UINT64_MAX);  // ends early, at the end
            if (walk.failed()) return cut();
        }
        layout.archiveSize = walk.position() - layout.offset;
        return RunResult{};
    }
    layout.digit = header.segmented.digit;
    layout.segmentSize = header.segmented.segmentSize;

    uint64_t previousChecksum = 0;
    bool shortSeen = false;
    uint8_t frame[kTrailerBytes];
    while (true) {
        int64_t offset = walk.position();
        if (walk.read(frame, 8) != 8) return cut();
        if (getBig(frame, 8) == 0) break;
        if (walk.read(frame + 8, kFrameHeaderBytes - 8) != kFrameHeaderBytes - 8) return cut();
        FrameHeader parsed;
        if (!readFrameHeader(frame, layout.segments, previousChecksum, layout.segmentSize, parsed) || shortSeen)
            return failureAt(RunStatus::damagedArchive, offset);
        if (!walk.skip(parsed.codedLength)) return cut();
        if (withFrames) layout.frames.push_back(FrameEntry{offset, parsed.length, parsed.codedLength});
        previousChecksum = parsed.checksum;
        shortSeen = parsed.length < layout.segmentSize;
        ++layout.segments;
        layout.dataSize += parsed.length;
    }
    int64_t trailer = walk.position() - 8;
    if (walk.read(frame + 8, kTrailerBytes - 8) != kTrailerBytes - 8) return cut();
    if (getBig(frame + 8, 8) != layout.segments || getBig(frame + 16, 8) != layout.dataSize)
        return failureAt(RunStatus::damagedArchive, trailer);
    if (walk.failed()) return cut();
    layout.archiveSize = walk.position() - layout.offset;
    return RunResult{};
}

}  // namespace

RunResult walkArchives(std::streambuf& in, std::vector<ArchiveLayout>& archives, bool withFrames) {
    archives.clear();
    Walk walk(in);
    uint8_t head[kSegmentedHeaderBytes];
    std::size_t got = walk.read(head, 3);
    while (true) {
        archives.emplace_back();
        RunResult walked = walkOne(walk, head, got, archives.back(), withFrames);
        if (walked.status != RunStatus::ok || archives.back().toEnd) return walked;
        // What follows is another archive when it starts with a signature.
        const int64_t next = walk.position();
        got = walk.read(head, 3);
        if (walk.failed()) return failureAt(RunStatus::readFailed, walk.position());
        if (got == 0) return walked;
        if (got < 3 || head[0] != 'k' || head[1] != 'Z' || (head[2] != 'a' && head[2] != 's'))
            return archives.back().segmented ? failureAt(RunStatus::damagedArchive, next) : bytesAfterArchive(next);
    }
}

}  // namespace zubrix::detail
