// The runs over descriptors rather than names: to standard output where it
// stands (opened again by name, a file it appends to would be emptied), the
// test of an archive into nothing, and its listing. The input is standard
// input for "-", otherwise the named file, refused as the file functions
// refuse it: a directory (EISDIR), or the very file standard output writes.
#pragma once

#include <string>
#include <vector>

#include "zubrix/zubrix.h"

namespace zubrix {

Result runToStandardOutput(const std::string& input, bool compressing, int memoryDigit, const Options& options,
                           const Progress& progress);

// Decompresses every byte and discards it: every check the archive has is made.
Result testArchive(const std::string& input, const Options& options, const Progress& progress);

// The framing of the archives in the input (zubrix::listArchive), seeking
// over the coded bytes of a regular file.
Result listArchiveFile(const std::string& input, std::vector<ArchiveListing>& archives, bool withSegments);

// The bytes that restoring the named regular file gives, read from the
// framing of its archives; -1 when that cannot be known before decoding:
// standard input, not a regular file, damaged framing, or an archive of the
// single form with data among them (their framing ends there; the run
// reports the size that form records itself).
int64_t restoredSizeOf(const std::string& input);

}  // namespace zubrix
