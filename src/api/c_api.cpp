// The C interface of zubrix/zubrix_c.h over the C++ one: results become
// codes, vectors become the caller's buffers.
#include "zubrix/zubrix_c.h"

#include <cerrno>
#include <memory>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/result_conversion.h"

namespace {

using namespace zubrix;

// Thrown from the report when the caller's function asks to stop: the
// library ends the call there with reportFailed, which becomes
// ZUBRIX_ERROR_STOPPED. (Progress::stop would end it only at the next step.)
struct StopRequested {};

// The context here is the zubrix_progress that toProgress() stored, not the caller's own context,
// which is read out of it and handed on. It can rely on a set report function because toProgress()
// never installs this relay without one.
void forward(void* progress, int64_t done, int64_t total) {
    const auto* caller = static_cast<const zubrix_progress*>(progress);
    // Any nonzero answer stops the run, a negative one too. The exception leaves through the
    // library's frames, not the caller's.
    if (caller->report(caller->context, done, total) != 0) throw StopRequested{};
}

// Keeps the address of the caller's struct and copies nothing, so the struct must outlive every
// use of the returned Progress. For a single call the caller's own struct will do; a stream passes
// its own copy instead.
Progress toProgress(const zubrix_progress* progress) {
    if (progress == nullptr || progress->report == nullptr) return Progress{};
    // The cast only fits the untyped context pointer: forward() turns it back into a const pointer
    // and never writes through it. No function for temporary output names is handed over here.
    return Progress{&forward, const_cast<zubrix_progress*>(progress)};
}

// Null keeps the defaults of Options. A given struct replaces all four fields, so a zero in it is
// passed on as zero and is not turned into a default here.
Options toOptions(const zubrix_options* options) {
    Options converted;
    if (options == nullptr) return converted;
    converted.threads = options->threads;
    converted.segmented = options->segmented != 0;
    converted.segmentSize = options->segment_size;
    converted.memoryLimit = options->memory_limit;
    return converted;
}

// There is no default label, so a compiler can warn when a new Status lacks a case. The return
// after the switch answers for a value that matches none.
int toCode(const Result& result) {
    switch (result.status) {
        case Status::ok: return ZUBRIX_OK;
        case Status::openFailed: return ZUBRIX_ERROR_OPEN;
        case Status::readFailed: return ZUBRIX_ERROR_READ;
        case Status::writeFailed: return ZUBRIX_ERROR_WRITE;
        case Status::sameFile: return ZUBRIX_ERROR_SAME_FILE;
        case Status::inputTooBig: return ZUBRIX_ERROR_INPUT_TOO_BIG;
        case Status::sizeChanged: return ZUBRIX_ERROR_SIZE_CHANGED;
        case Status::notArchive: return ZUBRIX_ERROR_NOT_ARCHIVE;
        case Status::badMemoryOption: return ZUBRIX_ERROR_BAD_MEMORY_OPTION;
        case Status::badFileSize: return ZUBRIX_ERROR_BAD_FILE_SIZE;
        case Status::archiveError: return ZUBRIX_ERROR_ARCHIVE;
        case Status::outOfMemory: return ZUBRIX_ERROR_OUT_OF_MEMORY;
        case Status::badSegmentSize: return ZUBRIX_ERROR_BAD_SEGMENT_SIZE;
        case Status::unsupportedVersion: return ZUBRIX_ERROR_UNSUPPORTED_VERSION;
        case Status::damagedArchive: return ZUBRIX_ERROR_DAMAGED_ARCHIVE;
        case Status::checksumMismatch: return ZUBRIX_ERROR_CHECKSUM_MISMATCH;
        case Status::unexpectedEnd: return ZUBRIX_ERROR_UNEXPECTED_END;
        case Status::memoryLimit: return ZUBRIX_ERROR_MEMORY_LIMIT;
        case Status::notSeekable: return ZUBRIX_ERROR_NOT_SEEKABLE;
        case Status::forked: return ZUBRIX_ERROR_FORKED;
        // Both ways of stopping give one code, so a C caller cannot tell from it whether the run
        // ended at a step or inside a report.
        case Status::stopped:
        case Status::reportFailed: return ZUBRIX_ERROR_STOPPED;
    }
    return ZUBRIX_ERROR_ARCHIVE;
}

// A file function's code; errno carries the system's reason, as C callers expect.
int fileCode(const Result& result) {
    // Written only when there is a system reason. After a success or a failure without one, errno
    // still holds whatever it held before, so it means nothing by itself.
    if (result.systemError != 0) errno = result.systemError;
    return toCode(result);
}

// Copies a finished vector into the caller's buffer, or says the size it needs.
int deliver(const std::vector<uint8_t>& bytes, void* buffer, std::size_t capacity, std::size_t* size) {
    *size = bytes.size();
    // The size is stored before this check, so a refused caller learns what to allocate. With 100
    // bytes and a capacity of 60 the size becomes 100 and the buffer stays untouched; there is no
    // partial copy.
    if (bytes.size() > capacity) return ZUBRIX_ERROR_OUTPUT_TOO_SMALL;
    // An empty result may come with a null buffer of capacity 0, and memcpy must not be given a
    // null pointer even for zero bytes.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return ZUBRIX_OK;
}

}  // namespace

// A stream of the C interface: the C++ object, the caller's progress (kept
// here, as the C++ object points to it) and the text of the last failure.
struct zubrix_stream {
    // The struct is copied, so the caller's may go once the stream exists, though what its context
    // points to must last. Null gives a zeroed copy, whose missing report function toProgress()
    // turns into no progress at all.
    explicit zubrix_stream(const zubrix_progress* caller) : callerProgress(caller != nullptr ? *caller : zubrix_progress{}) {}

    // Declared before the two objects so that it is destroyed after them, as they may hold its
    // address.
    zubrix_progress callerProgress;
    // A stream that was handed out has exactly one of these two pointers set, and the other
    // functions tell its kind by testing them.
    std::unique_ptr<Compressor> compressor;
    std::unique_ptr<Decompressor> decompressor;
    std::string message;
};

namespace {

// Makes a stream whose object make() builds; its creation failure, if any.
template <class Make>
int createStream(zubrix_stream** stream, const zubrix_progress* progress, Make make) {
    // Past this check the caller's pointer is null on every failure, so freeing it afterwards does
    // no harm.
    if (stream == nullptr) return ZUBRIX_ERROR_BAD_ARGUMENT;
    *stream = nullptr;
    // The stream goes on the heap before its coder is built, because the coder's progress needs an
    // address that will not move.
    auto* made = new (std::nothrow) zubrix_stream(progress);
    if (made == nullptr) return ZUBRIX_ERROR_OUT_OF_MEMORY;
    try {
        make(*made, toProgress(&made->callerProgress));
    } catch (const std::bad_alloc&) {
        // The stream is held by a plain pointer, so each failing way out has to delete it.
        delete made;
        return ZUBRIX_ERROR_OUT_OF_MEMORY;
    }
    // The constructors tell of refused settings through result(), not by an exception, so it must
    // be asked before the stream is handed out.
    const Result& created = made->compressor ? made->compressor->result() : made->decompressor->result();
    if (!created) {
        // The result lives inside the stream, so its code is taken before the delete.
        int code = toCode(created);
        delete made;
        return code;
    }
    *stream = made;
    return ZUBRIX_OK;
}

StreamAction toAction(int action) {
    // Anything but finish and flush counts as run; zubrix_stream_code() has turned away unknown
    // values before it gets here.
    return action == ZUBRIX_FINISH ? StreamAction::finish : action == ZUBRIX_FLUSH ? StreamAction::flush : StreamAction::run;
}

}  // namespace

extern "C" {

unsigned zubrix_version_number(void) { return ZUBRIX_VERSION_NUMBER; }

const char* zubrix_version_string(void) { return zubrix::version(); }

// The texts are literals: they last as long as the program and the caller must not free them.
const char* zubrix_error_message(int code) {
    switch (code) {
        case ZUBRIX_OK: return "";
        case ZUBRIX_ERROR_OPEN: return "cannot open";
        case ZUBRIX_ERROR_READ: return "read error";
        case ZUBRIX_ERROR_WRITE: return "write error";
        case ZUBRIX_ERROR_SAME_FILE: return "input and output are the same file";
        case ZUBRIX_ERROR_INPUT_TOO_BIG: return "input file too big";
        case ZUBRIX_ERROR_SIZE_CHANGED: return "input changed size while it was compressed";
        case ZUBRIX_ERROR_NOT_ARCHIVE: return "Not a zubrix file";
        case ZUBRIX_ERROR_BAD_MEMORY_OPTION: return "Bad memory option (not 0..9)";
        case ZUBRIX_ERROR_BAD_FILE_SIZE: return "Bad file size";
        case ZUBRIX_ERROR_ARCHIVE: return "Archive error";
        case ZUBRIX_ERROR_OUT_OF_MEMORY: return "out of memory";
        case ZUBRIX_ERROR_OUTPUT_TOO_SMALL: return "output buffer too small";
        case ZUBRIX_ERROR_STOPPED: return "stopped by the progress function";
        case ZUBRIX_ERROR_BAD_ARGUMENT: return "bad argument (null pointer)";
        case ZUBRIX_ERROR_BAD_SEGMENT_SIZE: return "Bad segment size (not 1..2147483646)";
        case ZUBRIX_ERROR_UNSUPPORTED_VERSION: return "Unsupported archive version";
        case ZUBRIX_ERROR_DAMAGED_ARCHIVE: return "Archive damaged";
        case ZUBRIX_ERROR_CHECKSUM_MISMATCH: return "Checksum mismatch";
        case ZUBRIX_ERROR_UNEXPECTED_END: return "Unexpected end of archive";
        case ZUBRIX_ERROR_MEMORY_LIMIT: return "not even one model fits in the memory limit";
        case ZUBRIX_ERROR_NOT_SEEKABLE:
            return "No random access (an archive of the single form, or an input that cannot seek)";
        case ZUBRIX_ERROR_FORKED: return "the stream was started before fork(): it cannot go on in this process";
        default: return "unknown error";
    }
}

int zubrix_memory_mb(int memory_digit) { return zubrix::memoryMB(memory_digit); }

size_t zubrix_compress_bound(size_t size) {
    // 0 can only mean too big, since even an empty input has a bound of 14.
    if (size > static_cast<std::size_t>(detail::kMaxInputSize)) return 0;
    // The header; each block of up to 64 KiB a 6-byte header at most and at
    // most 2 code bytes for each of its 8 bits per byte; an empty input one
    // empty block.
    std::size_t blocks = size / 65536 + 1;
    // For 100000 bytes there are 100000 / 65536 + 1 = 2 blocks, so 8 + 12 + 1600000 = 1600020. An
    // exact multiple counts one block more than it fills, which only loosens the bound.
    return 8 + 6 * blocks + 16 * size;
}

int zubrix_compress(const void* data, size_t size, void* archive, size_t capacity, size_t* archive_size,
                    int memory_digit, const zubrix_options* options, const zubrix_progress* progress) {
    // A null pointer is accepted where its length is 0, so an empty input needs no dummy address
    // and a caller may ask for the size with no buffer.
    if (archive_size == nullptr || (data == nullptr && size > 0) || (archive == nullptr && capacity > 0))
        return ZUBRIX_ERROR_BAD_ARGUMENT;
    *archive_size = 0;
    // The archive is built whole in memory before any of it is copied, so a failed run leaves the
    // caller's buffer untouched and the size at 0.
    std::vector<uint8_t> coded;
    Result result =
        compress(static_cast<const uint8_t*>(data), size, coded, memory_digit, toOptions(options), toProgress(progress));
    if (!result) return toCode(result);
    return deliver(coded, archive, capacity, archive_size);
}

// Reads no further than the header: the number is what the archive records, not what decoding has
// confirmed. A null pointer and an unreadable header both give -1.
int64_t zubrix_decompressed_size(const void* archive, size_t size) {
    if (archive == nullptr) return -1;
    detail::ByteReader in(static_cast<const uint8_t*>(archive), size);
    detail::ArchiveHeader header;
    if (detail::readArchiveHeader(in, header).status != detail::RunStatus::ok) return -1;
    return header.size;
}

int zubrix_decompress(const void* archive, size_t size, void* data, size_t capacity, size_t* data_size,
                      const zubrix_options* options, const zubrix_progress* progress) {
    if (data_size == nullptr || archive == nullptr || (data == nullptr && capacity > 0))
        return ZUBRIX_ERROR_BAD_ARGUMENT;
    *data_size = 0;
    int64_t recorded = zubrix_decompressed_size(archive, size);
    // Spares the decoding when the recorded size already shows that the buffer is too small: 1000
    // recorded against a capacity of 400 returns at once with 1000 as the size needed. A -1 passes
    // this test, and decompress() then finds the precise error.
    if (recorded > static_cast<int64_t>(capacity)) {
        *data_size = static_cast<std::size_t>(recorded);
        return ZUBRIX_ERROR_OUTPUT_TOO_SMALL;
    }
    std::vector<uint8_t> restored;
    Result result =
        decompress(static_cast<const uint8_t*>(archive), size, restored, toOptions(options), toProgress(progress));
    if (!result) return toCode(result);
    // Checks the capacity again with the real length, since the header may have given no size to
    // compare.
    return deliver(restored, data, capacity, data_size);
}

int zubrix_compress_file(const char* input_path, const char* output_path, int memory_digit,
                         const zubrix_options* options, const zubrix_progress* progress) {
    if (input_path == nullptr || output_path == nullptr) return ZUBRIX_ERROR_BAD_ARGUMENT;
    // This form of compressFile() follows symbolic links at the output name. A regular output is
    // replaced only after success, so a failed run leaves an older file there as it was.
    return fileCode(compressFile(input_path, output_path, memory_digit, toOptions(options), toProgress(progress)));
}

int zubrix_decompress_file(const char* input_path, const char* output_path, const zubrix_options* options,
                           const zubrix_progress* progress) {
    if (input_path == nullptr || output_path == nullptr) return ZUBRIX_ERROR_BAD_ARGUMENT;
    return fileCode(decompressFile(input_path, output_path, toOptions(options), toProgress(progress)));
}

int zubrix_compressor_create(zubrix_stream** stream, int memory_digit, const zubrix_options* options,
                             const zubrix_progress* progress) {
    // The lambda captures by reference, which holds because createStream() calls it before
    // returning. The relay it receives points to the stream's copy of the progress, not to the
    // caller's struct.
    return createStream(stream, progress, [&](zubrix_stream& made, const Progress& relay) {
        made.compressor = std::make_unique<Compressor>(memory_digit, toOptions(options), relay);
    });
}

int zubrix_decompressor_create(zubrix_stream** stream, const zubrix_options* options,
                               const zubrix_progress* progress) {
    return createStream(stream, progress, [&](zubrix_stream& made, const Progress& relay) {
        made.decompressor = std::make_unique<Decompressor>(toOptions(options), relay);
    });
}

int zubrix_stream_code(zubrix_stream* stream, zubrix_in_buffer* in, zubrix_out_buffer* out, int action) {
    // A position may equal its size, which means nothing left to read or no room left to write.
    // Later code relies on these checks, toAction() among them.
    if (stream == nullptr || in == nullptr || out == nullptr || in->pos > in->size || out->pos > out->size ||
        (in->data == nullptr && in->size > 0) || (out->data == nullptr && out->size > 0) ||
        (action != ZUBRIX_RUN && action != ZUBRIX_FLUSH && action != ZUBRIX_FINISH))
        return ZUBRIX_ERROR_BAD_ARGUMENT;
    // The library works on its own buffer structs, so the positions must be carried back to the
    // caller's after the call.
    InBuffer input{static_cast<const uint8_t*>(in->data), in->size, in->pos};
    OutBuffer output{static_cast<uint8_t*>(out->data), out->size, out->pos};
    Result result;
    bool ended = false;
    try {
        if (stream->compressor) {
            result = stream->compressor->code(input, output, toAction(action));
            ended = stream->compressor->ended();
        } else {
            result = stream->decompressor->code(input, output, toAction(action));
            ended = stream->decompressor->ended();
        }
        // Replaced after each completed call, a successful one too, so a caller should fetch a
        // failure's text before going on. A bad argument returns earlier and leaves the old text.
        stream->message = message(result);
    } catch (const std::bad_alloc&) {
        return ZUBRIX_ERROR_OUT_OF_MEMORY;
    }
    // Carried back before the result is looked at, so that a failed call also shows how far it
    // read and wrote.
    in->pos = input.pos;
    out->pos = output.pos;
    if (!result) return toCode(result);
    // The end is reported only for a call that succeeded; a failure takes precedence over it.
    return ended ? ZUBRIX_STREAM_END : ZUBRIX_OK;
}

// The text belongs to the stream: the pointer is good until the next zubrix_stream_code() or the
// stream's release.
const char* zubrix_stream_message(const zubrix_stream* stream) { return stream != nullptr ? stream->message.c_str() : ""; }

int zubrix_stream_archive_end(const zubrix_stream* stream) {
    // A compressing stream has no archive end to judge, so it answers as a null one does.
    if (stream == nullptr || !stream->decompressor) return ZUBRIX_END_NONE;
    switch (stream->decompressor->archiveEnd()) {
        case ArchiveEnd::verified: return ZUBRIX_END_VERIFIED;
        case ArchiveEnd::unverified: return ZUBRIX_END_UNVERIFIED;
        case ArchiveEnd::none: break;
    }
    return ZUBRIX_END_NONE;
}

void zubrix_stream_free(zubrix_stream* stream) { delete stream; }

}  // extern "C"

// A reader of the C interface: the C++ object and the text of its last failure.
struct zubrix_reader {
    explicit zubrix_reader(Reader&& made) : reader(std::move(made)) {}
    Reader reader;
    std::string message;
};

namespace {

// Keeps the reader made when it opened; its failure's code otherwise.
int keepReader(zubrix_reader** reader, Reader&& made) {
    // Refers into the reader passed in, so the code and errno are taken while that still exists.
    // Nothing is allocated for a reader that failed to open.
    const Result& opened = made.result();
    if (!opened) {
        if (opened.systemError != 0) errno = opened.systemError;
        return toCode(opened);
    }
    *reader = new (std::nothrow) zubrix_reader(std::move(made));
    // If the allocation fails the caller's pointer is null again, and the opened reader goes with
    // the caller's temporary.
    return *reader != nullptr ? ZUBRIX_OK : ZUBRIX_ERROR_OUT_OF_MEMORY;
}

// The code of a reader's call, its text kept for zubrix_reader_message().
int noted(const zubrix_reader* reader, const Result& result) {
    // No exception may cross into C. If there is no memory for the text, the text is emptied and
    // the call's own code is still returned.
    try {
        const_cast<zubrix_reader*>(reader)->message = message(result);
    } catch (const std::bad_alloc&) {
        const_cast<zubrix_reader*>(reader)->message.clear();
    }
    // Set after the text is built, as building it could change errno.
    if (result.systemError != 0) errno = result.systemError;
    return toCode(result);
}

}  // namespace

extern "C" {

int zubrix_reader_open(zubrix_reader** reader, const char* path, const zubrix_options* options, uint64_t cache_size) {
    if (reader == nullptr || path == nullptr) return ZUBRIX_ERROR_BAD_ARGUMENT;
    *reader = nullptr;
    try {
        // The Reader is a temporary: a successful open moves it into the heap object, and
        // otherwise it is destroyed when this statement ends.
        return keepReader(reader, Reader(path, toOptions(options), cache_size));
    } catch (const std::bad_alloc&) {
        return ZUBRIX_ERROR_OUT_OF_MEMORY;
    }
}

int zubrix_reader_open_fd(zubrix_reader** reader, int fd, const zubrix_options* options, uint64_t cache_size) {
    if (reader == nullptr) return ZUBRIX_ERROR_BAD_ARGUMENT;
    *reader = nullptr;
    try {
        return keepReader(reader, Reader(fd, toOptions(options), cache_size));
    } catch (const std::bad_alloc&) {
        return ZUBRIX_ERROR_OUT_OF_MEMORY;
    }
}

int zubrix_reader_open_callback(zubrix_reader** reader, zubrix_read_at read, void* context,
                                const zubrix_options* options, uint64_t cache_size) {
    // Only the function is required; the context is passed on as it is, null included.
    if (reader == nullptr || read == nullptr) return ZUBRIX_ERROR_BAD_ARGUMENT;
    *reader = nullptr;
    try {
        return keepReader(reader, Reader(read, context, toOptions(options), cache_size));
    } catch (const std::bad_alloc&) {
        return ZUBRIX_ERROR_OUT_OF_MEMORY;
    }
}

int zubrix_reader_size(const zubrix_reader* reader, uint64_t* size) {
    if (reader == nullptr || size == nullptr) return ZUBRIX_ERROR_BAD_ARGUMENT;
    return noted(reader, reader->reader.size(*size));
}

int zubrix_reader_read(zubrix_reader* reader, uint64_t offset, void* data, size_t length, size_t* got) {
    if (reader == nullptr || got == nullptr || (data == nullptr && length > 0)) return ZUBRIX_ERROR_BAD_ARGUMENT;
    // The count goes straight to the caller's variable, while the outcome passes through noted(),
    // which also keeps the text and errno.
    return noted(reader, reader->reader.read(offset, data, length, *got));
}

size_t zubrix_reader_segment_count(const zubrix_reader* reader) {
    return reader != nullptr ? reader->reader.segments().size() : 0;
}

int zubrix_reader_segment(const zubrix_reader* reader, size_t index, zubrix_reader_segment_info* segment) {
    // Valid indexes run from 0 to the count less one: with 3 segments, 2 is the last. A refusal
    // here does not change the reader's message.
    if (reader == nullptr || segment == nullptr || index >= reader->reader.segments().size())
        return ZUBRIX_ERROR_BAD_ARGUMENT;
    // The four values are copied out, so the caller's struct stays usable after the reader is
    // freed.
    const ReaderSegment& found = reader->reader.segments()[index];
    *segment = zubrix_reader_segment_info{found.dataOffset, found.length, found.frameOffset, found.codedLength};
    return ZUBRIX_OK;
}

// The pointer is good until the next size or read call on this reader, which rewrites the text, or
// until the reader is freed.
const char* zubrix_reader_message(const zubrix_reader* reader) { return reader != nullptr ? reader->message.c_str() : ""; }

void zubrix_reader_free(zubrix_reader* reader) { delete reader; }

}  // extern "C"
