#include "archive/archive.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "archive/pipeline.h"
#include "coder/block_decoder.h"
#include "coder/block_encoder.h"
#include "toolkit/big_endian.h"

namespace zubrix::detail {

namespace {

RunResult failure(RunStatus status) {
    RunResult result;
    result.status = status;
    return result;
}

// A failed read gives -1 like the end of input; it is reported as itself.
RunResult refuse(const ByteReader& in, RunStatus status) {
    return failure(in.failed() ? RunStatus::readFailed : status);
}

// The end of the archive is bad at `position`: a byte left over after the
// last block, or an empty archive without its empty block.
RunResult badEnd(int64_t position) {
    RunResult result = failure(RunStatus::archiveError);
    result.state = 4096;
    result.count = 0;
    result.position = position;
    return result;
}

// What follows the header of an empty archive: the one empty block the
// encoder writes (long header, state 4096, 0 items).
RunResult checkEmptyArchiveEnd(ByteReader& in) {
    static const uint8_t kEmptyBlock[] = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00};
    int64_t start = in.position();
    for (uint8_t expected : kEmptyBlock)
        if (in.get() != expected) return badEnd(start);
    RunResult result;
    result.consumed = start;
    return result;
}

}  // namespace

RunResult bytesAfterArchive(int64_t position) { return badEnd(position); }

void writeArchiveHeader(ByteWriter& out, int digit, int32_t size) {
    uint8_t header[8] = {'k', 'Z', 'a', static_cast<uint8_t>(digit)};
    putBig(header + 4, static_cast<uint32_t>(size), 4);
    out.write(header, sizeof header);
}

RunResult readArchiveHeader(ByteReader& in, ArchiveHeader& header) {
    for (int expected : {'k', 'Z', 'a'})
        if (in.get() != expected) return refuse(in, RunStatus::notArchive);
    return readArchiveHeaderAfterSignature(in, header);
}

RunResult readArchiveHeaderAfterSignature(ByteReader& in, ArchiveHeader& header) {
    int digit = in.get();
    if (digit < '0' || digit > '9') return refuse(in, RunStatus::badMemoryOption);
    // An end of input (-1) shifted left sets every bit above its place, so it
    // makes the size negative wherever it falls.
    int32_t size = 0;
    for (int i = 0; i < 4; ++i)
        size = static_cast<int32_t>(static_cast<uint32_t>(size) << 8) | in.get();
    if (size < 0) return refuse(in, RunStatus::badFileSize);
    header.digit = digit;
    header.size = size;
    return RunResult{};
}

RunResult compressStream(ByteReader& in, ByteWriter& out, int digit, int64_t measuredSize,
                         const ProgressHook& progress, int threads, const StageFault& fault) {
    if (measuredSize < 0 || measuredSize > kMaxInputSize) return failure(RunStatus::inputTooBig);
    writeArchiveHeader(out, digit, static_cast<int32_t>(measuredSize));

    auto encoder = std::make_unique<BlockEncoder>(out);
    if (!encoder->create()) return failure(RunStatus::outOfMemory);

    std::vector<uint8_t> chunk(kProgressStep);
    std::size_t got = in.read(chunk.data(), chunk.size());
    // The model's tables are made when the first bit is coded; an empty input
    // never makes them.
    std::optional<RunResult> pipelined;
    if (got > 0 && threads > 1)
        pipelined = compressPipelined(in, chunk.data(), got, *encoder, out, digit, measuredSize, progress, threads, fault);
    if (pipelined) {
        if (pipelined->status != RunStatus::ok) return *pipelined;
    } else {
        // One thread, or none more could be started.
        if (got > 0 && !encoder->predictor().create(modelSizeForDigit(digit), measuredSize))
            return failure(RunStatus::outOfMemory);
        for (; got > 0; got = in.read(chunk.data(), chunk.size())) {
            encoder->encodeBytes(chunk.data(), got);
            if (out.failed()) return failure(RunStatus::writeFailed);
            if (in.position() > kMaxInputSize) return failure(RunStatus::inputTooBig);
            if (progress.report != nullptr && in.position() % kProgressStep == 0) {
                RunStatus status = progress.report(progress.context, in.position(), measuredSize);
                if (status != RunStatus::ok) return failure(status);
            }
        }
    }
    if (in.failed()) return failure(RunStatus::readFailed);
    encoder->flush();

    // A file that grew or shrank while it was read: the header must give the
    // number of bytes actually coded.
    int64_t coded = in.position();
    if (coded != measuredSize) {
        uint8_t size[4];
        putBig(size, static_cast<uint64_t>(coded), 4);
        if (!out.rewrite(4, size, sizeof size)) return failure(RunStatus::sizeUnfixable);
    }
    if (!out.flush()) return failure(RunStatus::writeFailed);
    return RunResult{};
}

RunResult decompressStream(ByteReader& in, ByteWriter& out, const ArchiveHeader& header,
                           const ProgressHook& progress) {
    auto decoder = std::make_unique<BlockDecoder>(in);
    if (header.size > 0 && !decoder->predictor().create(modelSizeForDigit(header.digit), header.size))
        return failure(RunStatus::outOfMemory);
    bool sound = true;
    std::vector<uint8_t> chunk(kProgressStep);
    for (int32_t done = 0; done < header.size && sound;) {
        std::size_t wanted = static_cast<std::size_t>(std::min<int64_t>(header.size - done, kProgressStep));
        std::size_t got = decoder->decodeBytes(chunk.data(), wanted);
        out.write(chunk.data(), got);
        if (out.failed()) return failure(RunStatus::writeFailed);
        done += static_cast<int32_t>(got);
        sound = got == wanted;
        if (progress.report != nullptr && sound && done % kProgressStep == 0) {
            RunStatus status = progress.report(progress.context, done, header.size);
            if (status != RunStatus::ok) return failure(status);
        }
    }
    RunResult end;
    if (header.size == 0) {
        end = checkEmptyArchiveEnd(in);
    } else if (sound) {
        sound = decoder->checkEnd();
    }
    if (in.failed()) return failure(RunStatus::readFailed);
    if (end.status != RunStatus::ok) {
        out.flush();
        return end;
    }
    if (!sound) {
        RunResult result = failure(RunStatus::archiveError);
        result.state = decoder->errorState();
        result.count = decoder->errorCount();
        result.position = decoder->errorPosition();
        out.flush();
        return result;
    }
    if (!out.flush()) return failure(RunStatus::writeFailed);
    return end;
}

}  // namespace zubrix::detail
