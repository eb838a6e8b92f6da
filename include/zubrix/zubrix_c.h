/* zubrix: the C interface of the compressor, for C programs and for other
 * languages through their foreign-function interfaces (Python's ctypes,
 * and the like). The archives are those of the zubrix program, byte for
 * byte. It is a thin layer over the C++ interface of zubrix/zubrix.h and
 * keeps its promises: every function reports failures in its return value
 * (it never prints, exits or throws); each call builds its own model, sized
 * by the memory digit N (3 * 2^N + 4 MB: 7 MB for N = 0 to 1540 MB for
 * N = 9) and frees it before returning, so calls on different threads with
 * different buffers and files are independent; no function may be called
 * before main() starts.
 *
 * Link with -lzubrix (pkg-config zubrix; CMake find_package(zubrix) and the
 * target zubrix::zubrix). The static library also needs the C++ runtime
 * (pkg-config --static zubrix gives it). */
#ifndef ZUBRIX_C_H
#define ZUBRIX_C_H

#include <stddef.h>
#include <stdint.h>

/* The version of this header. zubrix_version_number() gives that of the
 * library in use, which may be newer. */
#define ZUBRIX_VERSION_MAJOR 1
#define ZUBRIX_VERSION_MINOR 2
#define ZUBRIX_VERSION_PATCH 0
#define ZUBRIX_VERSION_NUMBER (ZUBRIX_VERSION_MAJOR * 10000 + ZUBRIX_VERSION_MINOR * 100 + ZUBRIX_VERSION_PATCH)
#define ZUBRIX_STRINGIFY_(x) #x
#define ZUBRIX_STRINGIFY(x) ZUBRIX_STRINGIFY_(x)
#define ZUBRIX_VERSION_STRING \
    ZUBRIX_STRINGIFY(ZUBRIX_VERSION_MAJOR) "." ZUBRIX_STRINGIFY(ZUBRIX_VERSION_MINOR) "." ZUBRIX_STRINGIFY(ZUBRIX_VERSION_PATCH)

#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What the functions return. The numbers never change; new codes are added
 * at the end. zubrix_error_message() gives the text of each. */
enum zubrix_error {
    ZUBRIX_OK = 0,
    ZUBRIX_ERROR_OPEN = 1,              /* a file could not be opened; errno tells why */
    ZUBRIX_ERROR_READ = 2,              /* reading the input failed; errno tells why when known */
    ZUBRIX_ERROR_WRITE = 3,             /* writing or closing the output failed; errno as for reading */
    ZUBRIX_ERROR_SAME_FILE = 4,         /* input and output are the same file */
    ZUBRIX_ERROR_INPUT_TOO_BIG = 5,     /* the input holds 0x7FFFFFFF bytes or more */
    ZUBRIX_ERROR_SIZE_CHANGED = 6,      /* the input file changed size and the header could not be corrected */
    ZUBRIX_ERROR_NOT_ARCHIVE = 7,       /* the input does not begin with "kZa" */
    ZUBRIX_ERROR_BAD_MEMORY_OPTION = 8, /* a memory digit outside 0..9, passed in or in the header */
    ZUBRIX_ERROR_BAD_FILE_SIZE = 9,     /* the header's size is negative or cut short */
    ZUBRIX_ERROR_ARCHIVE = 10,          /* the coded blocks are damaged or cut short */
    ZUBRIX_ERROR_OUT_OF_MEMORY = 11,    /* the model or a buffer could not be allocated */
    ZUBRIX_ERROR_OUTPUT_TOO_SMALL = 12, /* the output buffer's capacity is too small */
    ZUBRIX_ERROR_STOPPED = 13,          /* the progress function asked to stop */
    ZUBRIX_ERROR_BAD_ARGUMENT = 14,     /* a null pointer where data or a name is needed */
    /* The segmented form. */
    ZUBRIX_ERROR_BAD_SEGMENT_SIZE = 15,       /* a segment size outside 1..2147483646 */
    ZUBRIX_ERROR_UNSUPPORTED_VERSION = 16,    /* a segmented archive of a later version */
    ZUBRIX_ERROR_DAMAGED_ARCHIVE = 17,        /* framing that contradicts itself */
    ZUBRIX_ERROR_CHECKSUM_MISMATCH = 18,      /* restored bytes or the archive differ from their checksum */
    ZUBRIX_ERROR_UNEXPECTED_END = 19,         /* the archive is cut short */
    /* Since 1.1. */
    ZUBRIX_STREAM_END = 20,          /* zubrix_stream_code(): the archive is complete (no failure) */
    ZUBRIX_ERROR_MEMORY_LIMIT = 21,  /* not even one model (one worker) fits in the memory limit */
    /* Since 1.2. */
    ZUBRIX_ERROR_NOT_SEEKABLE = 22,  /* no random access: an archive of the single form, or a pipe */
    ZUBRIX_ERROR_FORKED = 23         /* a stream that began coding before fork(), used in the child */
};

/* A report of how far a call has got. report, when not null, is called
 * with context on the calling thread after each further 64 KiB of
 * uncompressed data, and once more at the end of a successful call with
 * done == total; total is the uncompressed size. A nonzero return stops the
 * call there, which then returns ZUBRIX_ERROR_STOPPED; its output is as
 * after any other failure (the file functions leave no new file, and an
 * existing output as it was). */
typedef struct zubrix_progress {
    int (*report)(void* context, int64_t done, int64_t total);
    void* context;
} zubrix_progress;

/* How a call may run; a null pointer gives the defaults, as does a struct
 * of zeros. threads: 0 lets the library choose from the cores the process
 * may use, 1 keeps all the work on the calling thread, N allows at most N.
 * segmented (compressing): nonzero writes the segmented form, whose
 * segments are coded independently and checksummed, on several cores in
 * both directions; segment_size gives its bytes per segment (0: 96 MiB) and
 * implies segmented when nonzero. memory_limit: the bytes all models and
 * buffers of the call may take together, 0 for no limit beyond the
 * process's (the memory available, its memory cgroup's, RLIMIT_AS and
 * RLIMIT_DATA); when not even one model fits, the call returns
 * ZUBRIX_ERROR_MEMORY_LIMIT before writing anything (restoring the segmented
 * form, also for a segment whose model and bytes do not fit, before its
 * coded bytes are read). Decompressing reads the form from the archive. The layout of
 * this struct is fixed for libzubrix.so.1: new options come as new
 * functions. */
typedef struct zubrix_options {
    int threads;
    int segmented;
    uint64_t segment_size;
    uint64_t memory_limit;
} zubrix_options;

/* The library's version: MAJOR * 10000 + MINOR * 100 + PATCH, and
 * "MAJOR.MINOR.PATCH". */
unsigned zubrix_version_number(void);
const char* zubrix_version_string(void);

/* The text for a code returned by the functions below, as the zubrix
 * program prints it ("Not a zubrix file"); "unknown error" for a number
 * that is no code. The texts are static: never free them. */
const char* zubrix_error_message(int code);

/* Model memory in MB for the memory digit 0..9, 3 * 2^digit + 4; 0 for any
 * other digit. */
int zubrix_memory_mb(int memory_digit);

/* The largest archive of the single form (the default) an input of size
 * bytes can give: a buffer of this capacity never fails with
 * ZUBRIX_ERROR_OUTPUT_TOO_SMALL there. 0 when size is too big for that form
 * (0x7FFFFFFF bytes or more); the segmented form takes any size, and a
 * buffer too small for it gives ZUBRIX_ERROR_OUTPUT_TOO_SMALL with the size
 * needed. */
size_t zubrix_compress_bound(size_t size);

/* Writes the archive of data[0 .. size) coded with memory digit 0..9 into
 * archive[0 .. capacity) and its size into *archive_size. When the archive
 * does not fit, returns ZUBRIX_ERROR_OUTPUT_TOO_SMALL with the size needed
 * in *archive_size. data may be null when size is 0; options and progress
 * may be null. After any other failure *archive_size is 0. */
int zubrix_compress(const void* data, size_t size, void* archive, size_t capacity, size_t* archive_size,
                    int memory_digit, const zubrix_options* options, const zubrix_progress* progress);

/* The uncompressed size an archive's header records, read from its first 8
 * bytes; -1 when it records none: no sound header, or an archive of the
 * segmented form, whose size comes at its end. */
int64_t zubrix_decompressed_size(const void* archive, size_t size);

/* Restores the data of archive[0 .. size) into data[0 .. capacity) and its
 * size into *data_size. A capacity below the size the header records gives
 * ZUBRIX_ERROR_OUTPUT_TOO_SMALL, with that size in *data_size, before any
 * decoding (for the segmented form, after it). After any other failure
 * *data_size is 0 and the content of data is unspecified. */
int zubrix_decompress(const void* archive, size_t size, void* data, size_t capacity, size_t* data_size,
                      const zubrix_options* options, const zubrix_progress* progress);

/* What `zubrix N input output` and `zubrix d input output` do, without
 * printing: the output is created only once the input has been opened and
 * (decompressing) its header checked; input and output may not be one file. */
int zubrix_compress_file(const char* input_path, const char* output_path, int memory_digit,
                         const zubrix_options* options, const zubrix_progress* progress);
int zubrix_decompress_file(const char* input_path, const char* output_path, const zubrix_options* options,
                           const zubrix_progress* progress);

/* Incremental coding (since 1.1): a stream object for each direction, fed
 * input in pieces of any size and drained of output in pieces of any size,
 * for data that is produced or arrives bit by bit (a log, a socket, pages of
 * a database). The archives are those of the zubrix program, byte for byte.
 *
 * A compressor writes the segmented form with the options' segment size
 * (the size of the input need not be known); its archive is the one that
 * `zubrix -S SIZE N` writes for the same bytes. A decompressor reads both
 * forms, stops at the end of the archive and leaves the bytes after it
 * unconsumed in the input buffer (they may be another archive, or other
 * data), and hands out the bytes of a segment only once that segment and
 * every one before it have passed their checksums.
 *
 * Memory stays bounded by the segments in flight (one per worker, each as
 * segmentMemory() of the C++ interface), never by the stream's length.
 * A stream is used by one thread at a time; different streams are
 * independent. */
typedef struct zubrix_stream zubrix_stream;

/* Where zubrix_stream_code() reads and writes: data[pos .. size). The call
 * advances pos by what it consumed or produced. */
typedef struct zubrix_in_buffer {
    const void* data;
    size_t size;
    size_t pos;
} zubrix_in_buffer;
typedef struct zubrix_out_buffer {
    void* data;
    size_t size;
    size_t pos;
} zubrix_out_buffer;

/* What a call of zubrix_stream_code() is asked to do.
 * ZUBRIX_RUN: take what input it can and give what output is ready.
 * ZUBRIX_FLUSH: also give everything the input so far allows: a
 *   decompressor every byte it can restore and verify, a compressor every
 *   complete segment (a segment is never cut short for a flush, so the
 *   archive stays the same).
 * ZUBRIX_FINISH: the input ends with this call's: a compressor codes the
 *   rest and writes the trailer; a decompressor fails when the archive is
 *   cut short. Keep calling with ZUBRIX_FINISH (and more output room) until
 *   it returns ZUBRIX_STREAM_END. */
enum zubrix_action { ZUBRIX_RUN = 0, ZUBRIX_FLUSH = 1, ZUBRIX_FINISH = 2 };

/* Create a stream; *stream is null after a failure. options and progress
 * may be null. threads as for the other functions (0: as many as pay, 1:
 * one thread codes, the stream's own, which runs only while a call of
 * zubrix_stream_code() waits for it: a stream keeps its coding loop on a
 * thread of its own, parked between calls, so that the decoder's state
 * lives on from one call to the next); segment_size as for them (0: the
 * default 96 MiB), whether segmented is set or not. progress->report is
 * called on the calling thread after each further 64 KiB of uncompressed
 * data; a nonzero return stops the call with ZUBRIX_ERROR_STOPPED, after
 * which the stream only reports that failure. After fork(), a stream that
 * had begun coding (a first zubrix_stream_code()) has no threads in the
 * child: there every call on it returns ZUBRIX_ERROR_FORKED at once and
 * zubrix_stream_free() returns without waiting; streams created in the
 * child, or created before the fork but not yet used, work. Failures:
 * ZUBRIX_ERROR_BAD_MEMORY_OPTION, ZUBRIX_ERROR_BAD_SEGMENT_SIZE,
 * ZUBRIX_ERROR_BAD_ARGUMENT (stream null), ZUBRIX_ERROR_MEMORY_LIMIT,
 * ZUBRIX_ERROR_OUT_OF_MEMORY. */
int zubrix_compressor_create(zubrix_stream** stream, int memory_digit, const zubrix_options* options,
                             const zubrix_progress* progress);
int zubrix_decompressor_create(zubrix_stream** stream, const zubrix_options* options,
                               const zubrix_progress* progress);

/* Consumes input from in and writes output to out, as far as it can.
 * It never waits for input: it returns when it can make no further
 * progress without more input or more output room. It waits for the
 * workers only when that is the only progress possible, or when action
 * asks it to (FLUSH, FINISH). Returns ZUBRIX_OK, ZUBRIX_STREAM_END once the
 * whole archive has been written (compressor, after FINISH) or read and
 * all its data handed out (decompressor: in->pos then stands just after
 * the archive), or a failure code: the codes of zubrix_decompress() and
 * zubrix_compress(), ZUBRIX_ERROR_BAD_ARGUMENT for null buffers or a pos
 * beyond size, ZUBRIX_ERROR_FORKED in a child forked after the stream began
 * coding (see zubrix_compressor_create()). After a failure, or after
 * ZUBRIX_STREAM_END, every further call returns the same code and moves
 * nothing. */
int zubrix_stream_code(zubrix_stream* stream, zubrix_in_buffer* in, zubrix_out_buffer* out, int action);

/* The message of the stream's failure, complete with its values as the
 * program prints it ("Archive error: x=1000 n=0 at 1234"); "" when it has
 * none. Valid until the next call on the stream. */
const char* zubrix_stream_message(const zubrix_stream* stream);

/* What a decompressor that returned ZUBRIX_STREAM_END knows of where its
 * archive ends (since 1.2).
 * ZUBRIX_END_VERIFIED: the segmented form, whose trailer checks the count
 *   and the total of its segments.
 * ZUBRIX_END_UNVERIFIED: the single form, which ends where the size in its
 *   header is reached. Its blocks record no length and no checksum: a size
 *   field lowered onto a block boundary (a multiple of 65,536) ends it
 *   early, and only what follows proves the end: the end of the input, or
 *   another archive's signature ("kZa" or "kZs").
 * ZUBRIX_END_NONE: not ended (also after a failure), or a compressor.
 * A caller that restores a whole input, as zubrix_decompress() does, treats
 * any other bytes after an archive of either form as damage: the program
 * reports "Archive error: x=1000 n=0 at P" after the single form and
 * "Archive damaged at P" after the segmented one, P their offset. */
enum zubrix_archive_end { ZUBRIX_END_NONE = 0, ZUBRIX_END_VERIFIED = 1, ZUBRIX_END_UNVERIFIED = 2 };
int zubrix_stream_archive_end(const zubrix_stream* stream);

/* Frees the stream and everything it holds, waiting for its workers; null
 * is allowed. */
void zubrix_stream_free(zubrix_stream* stream);

/* Random access (since 1.2): a reader over a seekable archive of the
 * segmented form gives the bytes at any uncompressed offset, decoding only
 * the segments that hold them. Opening walks the frames once, reading only
 * their headers (one read of 32 bytes per frame) and each archive's header
 * and trailer, and so knows the total uncompressed size without decoding.
 * Archives one after another (cat a.zbx b.zbx) are one address space, as
 * zubrix_decompress() restores them.
 *
 * zubrix_reader_read() decodes the segments that cover the range, on up to
 * options->threads threads (0: one per core, as pay), each segment with a
 * model of its own, and copies out a segment's bytes only once they have
 * matched the checksum of its frame. Decoded segments are kept in a cache
 * of cache_size bytes (0: two of the archive's largest segments), so that
 * reads that go forward in small steps, or come back, do not decode a
 * segment twice; a read that begins where the previous one ended (the
 * first one: at offset 0) also starts decoding the segments after it, on
 * the threads left, as
 * zubrix_decompress() keeps its workers busy. Memory stays within the
 * cache plus, for each thread, a model and two segments
 * (zubrix::segmentMemory()); options->memory_limit bounds the whole, cache
 * included (ZUBRIX_ERROR_MEMORY_LIMIT when not even one model fits).
 *
 * The single form records no compressed length, so it cannot be entered in
 * the middle: an input that begins with an archive of the single form
 * holding data is refused with ZUBRIX_ERROR_NOT_SEEKABLE (restore it with
 * the other functions), and so is a descriptor that cannot seek (a pipe).
 * Damage ends only the reads it concerns: a frame header that does not
 * check, a cut archive or bytes after a trailer that start no archive end
 * the index there (the segments before stay readable, and
 * zubrix_reader_size() says why the size is not known), and a segment that
 * does not decode or match its checksum fails each read that needs it.
 * The whole archive's checksum in the trailer is not checked: that takes
 * reading all of it (zubrix_decompress_file() with /dev/null does).
 *
 * A reader is used by one thread at a time; different readers are
 * independent. */
typedef struct zubrix_reader zubrix_reader;

/* The reader's source for zubrix_reader_open_callback(): reads up to size
 * bytes at offset into data and returns how many it read, fewer only at the
 * end of the input, or -1 for a failure (errno then tells why, when set).
 * It is called only from the thread that calls the reader's functions. */
typedef int64_t (*zubrix_read_at)(void* context, uint64_t offset, void* data, size_t size);

/* Opens a reader over the file at path, over the descriptor fd (read with
 * pread(), so its file position is not moved; the caller keeps it open while
 * the reader lives and closes it afterwards), or over a source of its own.
 * options may be null (threads and memory_limit count; the rest is
 * ignored). *reader is null after a failure: ZUBRIX_ERROR_OPEN, _READ
 * (errno tells why), ZUBRIX_ERROR_NOT_ARCHIVE and the other failures of a
 * bad first header, ZUBRIX_ERROR_NOT_SEEKABLE, ZUBRIX_ERROR_MEMORY_LIMIT,
 * ZUBRIX_ERROR_OUT_OF_MEMORY, ZUBRIX_ERROR_BAD_ARGUMENT. */
int zubrix_reader_open(zubrix_reader** reader, const char* path, const zubrix_options* options, uint64_t cache_size);
int zubrix_reader_open_fd(zubrix_reader** reader, int fd, const zubrix_options* options, uint64_t cache_size);
int zubrix_reader_open_callback(zubrix_reader** reader, zubrix_read_at read, void* context,
                                const zubrix_options* options, uint64_t cache_size);

/* The total uncompressed size into *size, from the frames, without decoding:
 * ZUBRIX_OK when the walk reached the end of the input. Otherwise the code of
 * what stopped it (as zubrix_decompress() reports it: damaged framing, a
 * cut archive, an archive of the single form after others, a failed read),
 * with the bytes before that point, which stay readable, in *size. */
int zubrix_reader_size(const zubrix_reader* reader, uint64_t* size);

/* Copies the uncompressed bytes at [offset, offset + length) into data and
 * their number into *got. A range that runs past the end reads short, and
 * one that begins at or after it reads nothing, with ZUBRIX_OK, as pread()
 * does. The first failure in the range ends the read: the bytes of the
 * sound segments before it are copied (*got counts them) and its code is
 * returned; zubrix_reader_message() gives its text with the position.
 * Other segments stay readable. */
int zubrix_reader_read(zubrix_reader* reader, uint64_t offset, void* data, size_t length, size_t* got);

/* The segments the reader knows, in order: how many, and one of them.
 * data_offset is its first byte's uncompressed offset, length its
 * uncompressed bytes, frame_offset where its frame header is in the input
 * (the coded bytes follow 28 bytes later), coded_length their number.
 * zubrix_reader_segment() returns ZUBRIX_ERROR_BAD_ARGUMENT for an index
 * past the last. */
typedef struct zubrix_reader_segment_info {
    uint64_t data_offset;
    uint64_t length;
    int64_t frame_offset;
    uint64_t coded_length;
} zubrix_reader_segment_info;
size_t zubrix_reader_segment_count(const zubrix_reader* reader);
int zubrix_reader_segment(const zubrix_reader* reader, size_t index, zubrix_reader_segment_info* segment);

/* The text of the reader's last failure, with its values ("Checksum mismatch
 * at 1234"); "" when it has none. Valid until the next call on the reader. */
const char* zubrix_reader_message(const zubrix_reader* reader);

/* Frees the reader, waiting for the decoding it has under way (which stops
 * at its next 64 KiB step); null is allowed. */
void zubrix_reader_free(zubrix_reader* reader);

#ifdef __cplusplus
}
#endif

#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

#endif /* ZUBRIX_C_H */
