/* Incremental coding through the C interface of the zubrix library: a text
 * compressed in pieces as a producer would write it, then its archive,
 * followed by other data, decompressed as it would arrive from a network,
 * one byte at a time. The decompressor stops at the end of the archive and
 * leaves the other data unconsumed. */
#include <zubrix/zubrix_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Appends out[0 .. pos) to *all (of *size bytes); returns 0 when out of memory. */
static int keep(unsigned char** all, size_t* size, const unsigned char* out, size_t pos) {
    unsigned char* grown = realloc(*all, *size + pos + 1);
    if (grown == NULL) return 0;
    memcpy(grown + *size, out, pos);
    *all = grown;
    *size += pos;
    return 1;
}

static int fail(const char* what, zubrix_stream* stream, int code) {
    printf("%s failed: %s\n", what, stream != NULL && *zubrix_stream_message(stream) ? zubrix_stream_message(stream)
                                                                                     : zubrix_error_message(code));
    zubrix_stream_free(stream);
    return 1;
}

int main(void) {
    const char* line = "Data that is produced bit by bit is compressed bit by bit. ";
    const char* after = "NEXT RECORD";
    size_t line_size = strlen(line), text_size = 256 * line_size;
    unsigned char out[4096];
    unsigned char *archive = NULL, *restored = NULL;
    size_t archive_size = 0, restored_size = 0;
    zubrix_options options = {0, 1, 4096, 0}; /* threads chosen by the library, 4 KiB segments */
    zubrix_stream* stream = NULL;

    /* Compressing: the line fed 256 times, then the end. */
    int code = zubrix_compressor_create(&stream, 2, &options, NULL);
    if (code != ZUBRIX_OK) return fail("creating the compressor", stream, code);
    for (int i = 0; i <= 256 && code == ZUBRIX_OK; ++i) {
        zubrix_in_buffer in = {line, i < 256 ? line_size : 0, 0};
        int action = i < 256 ? ZUBRIX_RUN : ZUBRIX_FINISH;
        do { /* until the piece is taken and, at the end, the archive complete */
            zubrix_out_buffer o = {out, sizeof out, 0};
            code = zubrix_stream_code(stream, &in, &o, action);
            if (!keep(&archive, &archive_size, out, o.pos)) code = ZUBRIX_ERROR_OUT_OF_MEMORY;
        } while (code == ZUBRIX_OK && (in.pos < in.size || action == ZUBRIX_FINISH));
    }
    if (code != ZUBRIX_STREAM_END) return fail("compressing", stream, code);
    zubrix_stream_free(stream);

    /* Decompressing the archive and the record after it, one byte a call. */
    size_t whole = archive_size + strlen(after);
    if (!keep(&archive, &archive_size, (const unsigned char*)after, strlen(after))) return 1;
    code = zubrix_decompressor_create(&stream, NULL, NULL);
    if (code != ZUBRIX_OK) return fail("creating the decompressor", stream, code);
    zubrix_in_buffer in = {archive, 0, 0};
    while (code == ZUBRIX_OK) {
        if (in.pos == in.size && in.size < whole) ++in.size; /* one more byte has arrived */
        zubrix_out_buffer o = {out, sizeof out, 0};
        code = zubrix_stream_code(stream, &in, &o, in.size == whole ? ZUBRIX_FINISH : ZUBRIX_RUN);
        if (!keep(&restored, &restored_size, out, o.pos)) code = ZUBRIX_ERROR_OUT_OF_MEMORY;
    }
    if (code != ZUBRIX_STREAM_END) return fail("decompressing", stream, code);
    zubrix_stream_free(stream);

    int exact = restored_size == text_size;
    for (size_t i = 0; exact && i < text_size; ++i) exact = restored[i] == (unsigned char)line[i % line_size];
    printf("zubrix %s (C, incremental): %zu -> %zu bytes, fed one byte at a time, %s, unused: %.*s\n",
           zubrix_version_string(), text_size, whole - strlen(after), exact ? "restored exactly" : "RESTORED WRONG",
           (int)(whole - in.pos), (const char*)archive + in.pos);
    free(archive);
    free(restored);
    return exact ? 0 : 1;
}
