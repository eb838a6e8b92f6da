// zubrix: lossless compression of single files by bitwise context mixing,
// as a library. The archives are those of the zubrix program, byte for byte,
// in two forms: the single form, an 8-byte header ("kZa", the memory digit,
// the uncompressed size) and the coded blocks of one model; and the
// segmented form ("kZs"), the input cut into segments that are coded
// independently, on several threads, each an archive of the single form with
// its lengths and a checksum, ended by a trailer. Decompressing recognises
// both by their signature.
//
// Every coding function reports failures in the Result it returns: none
// prints, exits or lets an exception out. Each call builds its own models,
// sized by the memory digit N (3 * 2^N + 4 MB, 7 MB for N = 0 to 1540 MB for
// N = 9; one per segment in flight in the segmented form), uses them and
// frees them before returning, so calls are independent of one another:
// several may run at once on different threads as long as they use
// different streams, buffers and files. The library has no other state.
//
// Do not call these functions before main() starts (from constructors of
// static objects): the library's tables are built during static
// initialisation.
//
// Link with the shared library libzubrix.so.1 or the static libzubrix.a
// (CMake: find_package(zubrix) and the target zubrix::zubrix or
// zubrix::zubrix_static; pkg-config: zubrix, with --static for the static
// library). C and other languages call zubrix/zubrix_c.h instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// Everything declared here is the library's interface, exported from the
// shared library; the rest of the library is hidden.
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

namespace zubrix {

// What went wrong, or ok. The texts are those that message() gives and the
// program prints.
enum class Status {
    ok,
    openFailed,       // a file could not be opened, or a stream was not good when the call began
    readFailed,       // reading the input failed (the end of the input is not a failure)
    writeFailed,      // writing, flushing or closing the output failed
    sameFile,         // "input and output are the same file" (the file functions only)
    inputTooBig,      // "input file too big": the input holds 0x7FFFFFFF bytes or more
    sizeChanged,      // "input changed size while it was compressed", and the header could not be corrected
    notArchive,       // "Not a zubrix file": the input does not begin with "kZa"
    badMemoryOption,  // "Bad memory option (not 0..9)": in the archive header, or a memory digit passed in
    badFileSize,      // "Bad file size": the header's size is negative or cut short
    archiveError,     // "Archive error: x=%X n=%d at %ld": the coded blocks are inconsistent
    outOfMemory,      // "out of memory": the model or a buffer could not be allocated
    // The segmented form; position tells where in the archive.
    badSegmentSize,      // "Bad segment size (not 1..2147483646)": Options::segmentSize
    unsupportedVersion,  // "Unsupported archive version": a segmented archive of a later version
    damagedArchive,      // "Archive damaged at %ld": framing that contradicts itself
    checksumMismatch,    // "Checksum mismatch at %ld": restored bytes or the archive differ from their checksum
    unexpectedEnd,       // "Unexpected end of archive at %ld": the archive is cut short
    stopped,          // "stopped": Progress::stop was set
    reportFailed,     // "the progress report failed": Progress::report threw an exception
    // Since 1.1. "digit 6 needs 197 MB a worker; the memory limit allows 150 MB"
    // (without "a worker" for the single form): not even one model fits in
    // the smallest of Options::memoryLimit, the memory available and the
    // process's limits (its memory cgroup, RLIMIT_AS, RLIMIT_DATA). state is
    // the MB (MiB) one model and its buffers need, rounded up, count the MB
    // the limit allows, rounded down; nothing was written.
    memoryLimit,
    // Since 1.2. "No random access (an archive of the single form, or an
    // input that cannot seek)": a Reader over an input that begins with an
    // archive of the single form holding data, or over a pipe.
    notSeekable,
    // "the stream was started before fork(): it cannot go on in this
    // process": a Compressor or Decompressor that had begun coding in the
    // parent, used in a child after fork(), where its threads are not.
    forked,
};

// Which side an openFailed, readFailed or writeFailed concerns.
enum class Side { none, input, output };

struct Result {
    Status status = Status::ok;
    Side side = Side::none;
    // The system's error number (errno) for open, read and write failures
    // on files; 0 when none is known (standard streams do not give one).
    int systemError = 0;
    // archiveError: the coder state, the item count and the archive
    // position at the check that failed. damagedArchive, checksumMismatch,
    // unexpectedEnd: the position alone (of the segment's frame, for a
    // segment whose checksum failed).
    uint32_t state = 0;
    int32_t count = 0;
    int64_t position = 0;
    // Bytes consumed from the input and written to the output. They are
    // the two figures of the program's statistics line on success; after a
    // failure they say how far the call got.
    int64_t bytesIn = 0;
    int64_t bytesOut = 0;
    // The memory digit 0..9 used (compressing) or read from the header
    // (decompressing), -1 when the call failed before knowing it.
    int memoryDigit = -1;
    // The segmented form: the most segments coded at once (each by a worker
    // thread with its own model), the number the Options allowed (at most
    // one per segment), and whether the memory available made the first
    // smaller than the second. 0, 0, false for the single form.
    int workers = 0;
    int workersWanted = 0;
    bool memoryLimited = false;

    bool ok() const { return status == Status::ok; }
    explicit operator bool() const { return ok(); }
};

// What a caller hears from a running call, and how it may stop it.
//
// When `report` is set, it is called with `context` each time another 64 KiB
// of uncompressed data has been coded (read when compressing, written when
// decompressing), with the bytes done so far (65536, 131072, ...) and the
// total: the input's size measured before compressing, or the size recorded
// in the archive. A call that succeeds ends with a report of done == total,
// the bytes coded (also for empty data, and only once when the last step
// already reached it); one that fails does not. It is called on the thread
// that made the call. Keep it short: the coding waits for it. It may itself
// call the library (each call has its own model). An exception it throws
// ends the call with reportFailed; none leaves the library. A call without a
// report function runs as fast as before the report existed.
//
// When `stop` is set and reads true at one of those 64 KiB steps, the call
// stops there with the status stopped; its output is then as after any
// other failure. It may be set from another thread or a signal handler.
//
// The file forms only: when `temporaryOutput` is set, it is called with
// `context` and the name of the temporary file the output is written to as
// soon as that file exists, and with nullptr once the name is gone (renamed
// over the output, or removed after a failure). A program that ends on a
// signal can keep a copy of the name where its handler finds it and unlink
// it there; the library installs no signal handlers.
//
// In the segmented form done is still a multiple of 64 KiB, but may grow by
// several steps at once, as the workers get on; total is the input's size
// when it is known before compressing and -1 otherwise, and -1 when
// decompressing (the size is recorded at the archive's end). The stop flag
// and an exception from the report end the call at the next report.
struct Progress {
    void (*report)(void* context, int64_t done, int64_t total) = nullptr;
    void* context = nullptr;
    const std::atomic<bool>* stop = nullptr;
    void (*temporaryOutput)(void* context, const char* path) = nullptr;
};

// How a call may run. The default Options suit most callers; every
// function without an Options parameter uses them.
struct Options {
    // Threads the call may use: 0 lets the library choose from the cores the
    // process may run on (never more than pay), 1 keeps all the work on the
    // calling thread, N allows at most N.
    // Compressing uses at most 3, with the same archive on any number;
    // decompressing always runs on the calling thread alone.
    int threads = 0;
    // Compressing: write the segmented archive form, whose segments are
    // coded independently (any size, checksummed, coded on several cores in
    // both directions). segmentSize gives the bytes per segment, 1 to
    // 2147483646 (badSegmentSize otherwise), 0 the default size
    // (kDefaultSegmentSize); a nonzero segmentSize implies segmented. The
    // archive's bytes depend on the segment size, never on the threads.
    bool segmented = false;
    uint64_t segmentSize = 0;
    // The memory all models and buffers of the call may take together, in
    // bytes; 0 means no limit beyond what the process has. The call plans
    // within the smallest of this, the memory the system has available
    // (MemAvailable) and the process's limits (the memory cgroup's and
    // RLIMIT_AS, RLIMIT_DATA, less what is in use): that limits how many
    // segments are coded at once, each needing segmentMemory(). One always
    // is when one fits; when not even one model fits, in either form, the
    // call fails with memoryLimit before it writes anything. Restoring the
    // segmented form, a segment whose model and restored bytes do not fit
    // fails so before its coded bytes are read, and coded bytes that do not
    // fit beside the rest are decoded as they are read, not held.
    uint64_t memoryLimit = 0;
};

// The segment size of the segmented form when Options::segmentSize is 0:
// large enough that fresh models cost under 1% against the single form on
// large inputs, small enough that 8 threads stay busy on a 1.5 GB input.
constexpr uint64_t kDefaultSegmentSize = uint64_t{96} << 20;

// Memory in bytes that one segment in flight takes: a model of the digit
// 0..9 and two buffers of the segment size (its bytes and their coded form).
uint64_t segmentMemory(int memoryDigit, uint64_t segmentSize);

// The message for a result, as the program prints it: the fixed texts
// above (for archiveError with its values filled in); for openFailed,
// readFailed and writeFailed the system's text for systemError ("No such
// file or directory"; the program puts the file name and ": " in front), or
// "cannot open", "read error", "write error" when systemError is 0; an
// empty string for ok. Thread-safe.
std::string message(const Result& result);

// The library's version, "MAJOR.MINOR.PATCH".
const char* version();

// Model memory in MB for the memory digit 0..9: 3 * 2^digit + 4, the figure
// of the program's statistics line.
int memoryMB(int memoryDigit);

// compress: writes the archive of `input` coded with memory digit
// `memoryDigit` (0..9) to `output`.
//
// The stream form reads from the input's current position to its end and
// writes at the output's current position. A seekable input is measured
// first and then streamed; any other input is read into memory first. The
// header's size is corrected afterwards if the input turned out longer or
// shorter than measured, which needs a seekable output once more than
// 64 KiB has been written (sizeChanged otherwise).
// The memory forms take the whole input and replace the content of
// `archive` with the archive.
//
// With Options::segmented (or a segmentSize), the segmented form is written
// instead, in one pass front to back, so any output will do; the input is
// read one segment at a time, also from a pipe, and may have any length.
//
// Failures: badMemoryOption for a digit outside 0..9, badSegmentSize
// (nothing is read or written); openFailed when a stream is not good at the
// start; inputTooBig (the single form only); readFailed, writeFailed (the
// run stops at the first failed write), sizeChanged, outOfMemory, stopped,
// reportFailed. After a failure the output holds what was written so far,
// which is no complete archive.
//
// The streams are used through their buffers (rdbuf()): after the check at
// the start their state flags are neither read nor set, so exception masks
// set with exceptions() never fire; an exception thrown by a stream buffer
// counts as a failed read or write.
//
// Not promised: how the input is read (in 64 KiB pieces, or all at once),
// where the input stream stands afterwards, or that output is written
// before the end.
Result compress(std::istream& input, std::ostream& output, int memoryDigit, const Options& options,
                const Progress& progress = {});
Result compress(const uint8_t* data, std::size_t size, std::vector<uint8_t>& archive, int memoryDigit,
                const Options& options, const Progress& progress = {});
Result compress(const std::vector<uint8_t>& data, std::vector<uint8_t>& archive, int memoryDigit,
                const Options& options, const Progress& progress = {});
Result compress(std::istream& input, std::ostream& output, int memoryDigit, const Progress& progress = {});
Result compress(const uint8_t* data, std::size_t size, std::vector<uint8_t>& archive, int memoryDigit,
                const Progress& progress = {});
Result compress(const std::vector<uint8_t>& data, std::vector<uint8_t>& archive, int memoryDigit,
                const Progress& progress = {});

// decompress: restores the data from the archive `input` into `output`.
// The stream form reads from the input's current position; nothing is
// written to the output before the archive header has passed its checks.
// The memory forms replace the content of `data`.
//
// Archives one after another (`cat a.zbx b.zbx`, of either form) restore as
// the concatenation of their data: after an archive ends, bytes that begin
// with a signature ("kZa" or "kZs") start the next. Any other byte after an
// archive of the single form (also after the one empty block of an empty
// archive) is an archiveError with state 0x1000, count 0 and the position of
// that byte, and after one of the segmented form a damagedArchive there. So
// a size field lowered onto a block boundary cannot pass for a shorter file.
// The stream form reads to the end of its input to check this: to keep an
// archive inside a longer stream, use a Decompressor, which stops at its end.
//
// Failures: openFailed when a stream is not good at the start;
// notArchive, badMemoryOption, badFileSize for a bad header; archiveError
// (with state, count, position) for inconsistent blocks, including an
// archive cut short or followed by other bytes; readFailed, writeFailed
// (the run stops at the first failed write), outOfMemory, stopped,
// reportFailed. The output keeps what was restored before a failure.
//
// A segmented archive is restored on Options::threads workers, within
// Options::memoryLimit. Each segment's bytes are written only after their
// checksum has matched, in order, so the output is always a true beginning
// of the original data. Further failures: unsupportedVersion;
// damagedArchive, checksumMismatch, unexpectedEnd (with position), also
// for bytes after the trailer.
//
// Not promised: where the input stream stands afterwards (it is read in
// 64 KiB pieces).
Result decompress(std::istream& input, std::ostream& output, const Options& options, const Progress& progress = {});
Result decompress(const uint8_t* archive, std::size_t size, std::vector<uint8_t>& data, const Options& options,
                  const Progress& progress = {});
Result decompress(const std::vector<uint8_t>& archive, std::vector<uint8_t>& data, const Options& options,
                  const Progress& progress = {});
Result decompress(std::istream& input, std::ostream& output, const Progress& progress = {});
Result decompress(const uint8_t* archive, std::size_t size, std::vector<uint8_t>& data,
                  const Progress& progress = {});
Result decompress(const std::vector<uint8_t>& archive, std::vector<uint8_t>& data, const Progress& progress = {});

// compressFile, decompressFile: what the program does for
// `zubrix N input output` and `zubrix d input output`, without printing.
// The input is opened first, then (compressing) measured, or (decompressing)
// its header is checked, and only then is the output looked at; so nothing
// is created when the input cannot be opened, is too big, is no archive, or
// is the output itself (sameFile, also through another name). An input that
// cannot seek (a pipe, a FIFO) gives the same archive as a file with its
// bytes: the single form reads it into memory first, the segmented form
// streams it.
//
// A regular output (also one that does not exist yet) is written to a new
// temporary file in the output's directory, created exclusively under an
// unpredictable name with the permission bits of the input (the archive's
// when decompressing; those of a new file when the input is not a regular
// file) and the input's access and modification times; only when the run
// has succeeded and the file is flushed and closed is it renamed over the
// output. The new file also gets the input's owner and group where the
// process may set them (root may; another user only a group it belongs
// to); when the group cannot be set, its permission bits are cut to those
// of others, so that the caller's group reads no more than others may. An
// output that is a symbolic link is replaced at the link's target, the
// link stays; with OutputLink::replace (since 1.2) the link itself is
// replaced by the new file, which is made in the link's directory, as xz
// and gzip replace the outputs they name: a link planted where the output
// goes then decides nothing. OutputLink::createOnly (since 1.2) places the
// new file as replace does, but only under a name that is free when the run
// ends: an output made meanwhile by anyone (a file, a link) is kept, and the
// call fails with writeFailed and EEXIST. On every failure the temporary file is removed
// and an existing output is left exactly as it was. Any other output (a
// device such as /dev/null, a pipe, a terminal, a name under /dev/ or
// /proc/ such as /dev/stdout) is opened and written directly, and keeps
// what was written before a failure. Both files are closed before the call
// returns.
//
// Failures: as for the stream forms, plus openFailed with side and
// systemError (a directory as input gives EISDIR; the output's side when
// the temporary file cannot be created), sameFile, and writeFailed when
// closing the output or renaming the temporary file fails.
//
// Not promised: anything about files that other processes change while the
// call runs, beyond the size correction described at compress(); that the
// new output is on disk (it is not synced); or other hard links to a
// replaced output (they keep the old content).
enum class OutputLink {
    follow,   // an output that is a symbolic link is replaced at its target
    replace,  // the link itself is replaced (names under /dev/ and /proc/ aside)
    createOnly,  // as replace, but an output that exists at the end is kept: EEXIST
};
Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Options& options,
                    const Progress& progress = {});
Result decompressFile(const char* inputPath, const char* outputPath, const Options& options,
                      const Progress& progress = {});
Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Options& options,
                    const Progress& progress, OutputLink link);
Result decompressFile(const char* inputPath, const char* outputPath, const Options& options,
                      const Progress& progress, OutputLink link);
Result compressFile(const char* inputPath, const char* outputPath, int memoryDigit, const Progress& progress = {});
Result decompressFile(const char* inputPath, const char* outputPath, const Progress& progress = {});

// listArchive (since 1.1): what an input holds, read from its framing
// without decoding it: one ArchiveListing per archive, in order, as
// decompress() takes archives one after another (`cat a.zbx b.zbx`), each
// with its form, memory digit, sizes and, in the segmented form, each
// segment. The stream is read from its current position to its end;
// offsets count from there. A segmented archive is walked from frame header
// to frame header, its coded bytes skipped by seeking when the stream
// buffer can seek and read through otherwise (a pipe). Every header's check
// value and lengths and each trailer's count and total are checked; the
// coded blocks and the checksums of the data are not: decompress() into a
// stream that discards what it gets checks those.
//
// The single form records no compressed length, only the uncompressed
// size: an empty one is 14 bytes, but where the blocks of one with data end
// only decoding finds. Such an archive is listed with compressedToEnd set
// and the rest of the input as its compressedSize; archives after it, if
// any, are counted in that size and not listed.
//
// Failures: openFailed when the stream is not good at the start;
// notArchive, badMemoryOption, badFileSize for a bad header of the single
// form; unsupportedVersion, damagedArchive (with position; also bytes after
// a trailer that start no archive), unexpectedEnd for the segmented form;
// archiveError for bytes after an empty archive of the single form that
// start no archive; readFailed. After a failure `archives` is empty.
struct SegmentEntry {
    int64_t offset = 0;        // of the segment's frame header in the input
    uint64_t length = 0;       // its uncompressed bytes
    uint64_t codedLength = 0;  // its coded bytes after the frame header
};
struct ArchiveListing {
    bool segmented = false;
    int memoryDigit = -1;        // 0..9
    uint64_t segmentSize = 0;    // the segmented form only
    uint64_t segments = 0;       // 1 for the single form
    int64_t offset = 0;          // of the archive's first byte in the input
    int64_t compressedSize = 0;  // the archive's bytes
    uint64_t uncompressedSize = 0;
    bool compressedToEnd = false;  // the single form with data: compressedSize runs to the input's end
    std::vector<SegmentEntry> segmentEntries;  // when asked for: one per segment of the segmented form
};
Result listArchive(std::istream& input, std::vector<ArchiveListing>& archives, bool withSegments = false);

// Incremental coding (since 1.1): a Compressor or a Decompressor is fed
// input in pieces of any size and drained of output in pieces of any size,
// for data that is produced or arrives piece by piece. The archives are
// those of the program, byte for byte: a Compressor writes the segmented
// form with the options' segment size (0: kDefaultSegmentSize), the archive
// that compress() writes with Options::segmented for the same bytes; a
// Decompressor reads both forms, stops right after the archive's last byte
// and leaves what follows unconsumed, and hands out the bytes of a segment
// only once that segment and every one before it have passed their
// checksums.
//
// code() consumes input[pos .. size) and writes output[pos .. size) as far
// as it can and advances both pos. It never waits for input: it returns
// when it can get no further without more input or more output room. It
// waits for the workers only when that is the only way on (every worker is
// busy), or when the action asks for it:
//   run     take what input it can and give what output is ready;
//   flush   also give everything the input so far allows: every segment
//           restored and verified, or every complete segment coded (a
//           segment is never cut short, so the archive stays the same);
//   finish  the input ends with this call's: a Compressor codes the rest
//           and writes the trailer, a Decompressor fails when the archive
//           is cut short. Call again (with more room) until ended().
// ended() is true once the archive has been written whole (Compressor) or
// read whole and all its data handed out (Decompressor). A failure is a
// Result as from the other functions, with its values (position, state);
// after a failure, or after the end, code() moves nothing and returns the
// same Result. Creating one with a bad digit or segment size gives that
// failure from the first code(); result() gives it at once. A moved-from
// object may only be destroyed or assigned to.
//
// Memory is bounded by the segments in flight, one per worker (each
// segmentMemory()), and the model of a single-form archive; never by the
// length of the data. The coding runs on a thread of the object's own, in
// turn with the caller (so a decoder keeps its state inside a block between
// calls), plus the workers that Options::threads allows; the progress
// report is called on the caller's thread during code(), as the bytes done
// pass each 64 KiB. An object is used by one thread at a time; different
// objects are independent. Destroying one in the middle stops its work and
// waits for it. In a child process forked after an object began coding,
// its threads are absent: code() returns forked at once, and destroying it
// frees nothing and waits for nothing (the child's copy of its memory goes
// with the child); objects made in the child work.
enum class StreamAction { run, flush, finish };

struct InBuffer {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
};

struct OutBuffer {
    uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
};

// The implementation of both; code() needs pos <= size in both buffers and
// data for the bytes between them (the C interface checks this).
class IncrementalState;

class Compressor {
public:
    explicit Compressor(int memoryDigit, const Options& options = {}, const Progress& progress = {});
    ~Compressor();
    Compressor(Compressor&& other) noexcept;
    Compressor& operator=(Compressor&& other) noexcept;

    Result code(InBuffer& input, OutBuffer& output, StreamAction action);
    bool ended() const;
    const Result& result() const;

private:
    std::unique_ptr<IncrementalState> state_;
};

// Which archives a Decompressor reads: the first alone, leaving what follows
// it unconsumed, or every archive that follows it to the end of the input
// (given by StreamAction::finish), restored as the concatenation of their
// data as decompress() restores it, failing on bytes after an archive that
// start none.
enum class Archives { first, all };

// What an ended Decompressor knows of where its archive ends (since 1.2).
// verified: the segmented form, whose trailer checks the segments' count and
// total (and, with Archives::all, any archives read to the end of the
// input). unverified: the single form, which ends where its header's size
// is reached; its blocks record no length and no checksum, so a size field
// lowered onto a block boundary ends it early, and only what follows proves
// the end: the end of the input, or another archive's signature. A caller
// that restores a whole input treats any other bytes after an archive as a
// failure, as decompress() does (archiveError after the single form,
// damagedArchive after the segmented one, at their position). none: not
// ended, or failed.
enum class ArchiveEnd { none, verified, unverified };

class Decompressor {
public:
    explicit Decompressor(const Options& options = {}, const Progress& progress = {},
                          Archives archives = Archives::first);
    ~Decompressor();
    Decompressor(Decompressor&& other) noexcept;
    Decompressor& operator=(Decompressor&& other) noexcept;

    Result code(InBuffer& input, OutBuffer& output, StreamAction action);
    bool ended() const;
    const Result& result() const;
    ArchiveEnd archiveEnd() const;  // since 1.2

private:
    std::unique_ptr<IncrementalState> state_;
};

// Random access (since 1.2): a Reader gives the uncompressed bytes at any
// offset of a seekable archive of the segmented form, decoding only the
// segments that hold them. Opening walks the frames once, reading only
// their headers (one read of 32 bytes per frame) and each archive's header
// and trailer: the total size is known without decoding. Archives one after
// another are one address space, as decompress() restores them.
//
// read() decodes the segments that cover the range on up to
// Options::threads threads, each with a model of its own, and copies out a
// segment's bytes only once they have matched its frame's checksum.
// Decoded segments are kept in a cache of cacheSize bytes (0: two of the
// archive's largest segments); a read that begins where the last ended (the
// first: at offset 0) also starts decoding the segments after it on the
// threads left. Memory stays
// within the cache plus a model and two segments a thread
// (segmentMemory()); Options::memoryLimit bounds the whole, cache included.
//
// The single form records no compressed length and cannot be entered in
// the middle: an input that begins with one holding data is refused with
// notSeekable, and so is a descriptor that cannot seek (a pipe); met after
// other archives, it ends the index there. Damage ends only the reads it
// concerns: a frame header that does not check, a cut archive, or bytes
// after a trailer that start no archive end the index (the segments before
// stay readable; size() gives the failure and their bytes), and a segment
// that does not decode or match its checksum fails the reads that need it,
// with the codes and texts of decompress(). The trailer's checksum of the
// whole archive is not checked (that takes reading all of it).
//
// A Reader is used by one thread at a time; different ones are independent.
// The source's function is called only from the thread that calls read().
struct ReaderSegment {
    uint64_t dataOffset = 0;   // of its first byte in the uncompressed data
    uint64_t length = 0;       // its uncompressed bytes
    int64_t frameOffset = 0;   // of its frame header in the input; the coded bytes follow 28 bytes on
    uint64_t codedLength = 0;  // its coded bytes
};

class ReaderState;

class Reader {
public:
    // Reads up to `size` bytes at `offset` into `data` and returns how many,
    // fewer only at the end of the input, or -1 for a failure (errno tells why).
    using ReadAt = int64_t (*)(void* context, uint64_t offset, void* data, std::size_t size);

    // Over the file at `path`; over the descriptor (read with pread(), which
    // moves no file position; it stays the caller's to close, after the
    // Reader); over a function of the caller's. result() tells how it went.
    explicit Reader(const char* path, const Options& options = {}, uint64_t cacheSize = 0);
    explicit Reader(int descriptor, const Options& options = {}, uint64_t cacheSize = 0);
    Reader(ReadAt readAt, void* context, const Options& options = {}, uint64_t cacheSize = 0);
    ~Reader();
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;

    // ok when the Reader can read; otherwise why not: openFailed, readFailed
    // (with systemError), a bad first header (notArchive, badMemoryOption,
    // badFileSize, unsupportedVersion, damagedArchive, unexpectedEnd),
    // notSeekable, memoryLimit, outOfMemory. The other functions then give
    // nothing and return this Result.
    const Result& result() const;

    // The total uncompressed size, from the frames: ok when the walk reached
    // the end of the input, otherwise the failure that stopped it, with the
    // bytes before it, which stay readable, in `size`.
    Result size(uint64_t& total) const;

    // Copies the bytes at [offset, offset + length) to `data`; `got` tells how
    // many. Past the end it reads short, or nothing, with ok (as pread does).
    // The first failure in the range's order ends the read, after the bytes
    // of the segments before it; bytesOut is `got` as well.
    Result read(uint64_t offset, void* data, std::size_t length, std::size_t& got);

    // The segments indexed, in order of their data.
    const std::vector<ReaderSegment>& segments() const;

private:
    std::unique_ptr<ReaderState> state_;
};

}  // namespace zubrix

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif
