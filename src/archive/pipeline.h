// The compressor on several threads: the model's stages (see
// model/context_stage.h) run ahead of the coder on threads of their own
// and hand their records of every bit, a batch at a time, through a ring to
// the calling thread, which refines the mixed probabilities and codes the
// bits. The archive is the one the single-thread loop writes, byte for byte.
//
// compressionThreads() gives the threads a compression should use for
// Options::threads == requested: as many as pay for 0 (or less), never more
// than `requested`, than pay, or than the cores the process may run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "archive/archive.h"
#include "coder/block_encoder.h"

namespace zubrix::detail {

int compressionThreads(int requested);

// Codes what is left of `in`, after the `got` bytes already read into
// `chunk` (kProgressStep bytes, which the run may reuse), with `encoder`,
// and writes its blocks to `out` (the encoder's; a failed write, or a
// progress report that says so, stops the run with that status), but
// neither the last block nor the header's size correction, on `threads` threads (2, or 3 and more for 3). Returns
// nothing, having read nothing, when a thread cannot be started;
// outOfMemory when the model cannot be had; a read error ends the input as
// its end does and is left for the caller to find in `in`. `fault` is for
// tests (see StageFault).
std::optional<RunResult> compressPipelined(ByteReader& in, uint8_t* chunk, std::size_t got, BlockEncoder& encoder,
                                           const ByteWriter& out, int digit, int64_t measuredSize,
                                           const ProgressHook& progress, int threads, const StageFault& fault);

}  // namespace zubrix::detail
