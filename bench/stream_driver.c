/* The incremental interface on files, for bench/incremental.py: reads the
 * input in pieces, codes them through zubrix_stream_code(), writes each
 * piece of output as it comes, as an embedder reading a socket would.
 *   stream_driver c DIGIT SEGMENT_SIZE PIECE INPUT OUTPUT
 *   stream_driver d PIECE INPUT OUTPUT */
#include <zubrix/zubrix_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    int compressing = argc == 7 && strcmp(argv[1], "c") == 0;
    if (!compressing && !(argc == 5 && strcmp(argv[1], "d") == 0)) {
        fputs("usage: stream_driver c DIGIT SEGMENT_SIZE PIECE IN OUT | d PIECE IN OUT\n", stderr);
        return 2;
    }
    size_t piece = strtoull(argv[compressing ? 4 : 2], NULL, 10);
    FILE* input = fopen(argv[argc - 2], "rb");
    FILE* output = fopen(argv[argc - 1], "wb");
    unsigned char* in_bytes = malloc(piece);
    unsigned char* out_bytes = malloc(piece);
    if (input == NULL || output == NULL || in_bytes == NULL || out_bytes == NULL) return 1;
    zubrix_options options = {0, 1, compressing ? strtoull(argv[3], NULL, 10) : 0, 0};
    zubrix_stream* stream = NULL;
    int code = compressing ? zubrix_compressor_create(&stream, atoi(argv[2]), &options, NULL)
                           : zubrix_decompressor_create(&stream, &options, NULL);
    int ended = 0;
    while (code == ZUBRIX_OK) {
        zubrix_in_buffer in = {in_bytes, ended ? 0 : fread(in_bytes, 1, piece, input), 0};
        ended = ended || in.size < piece;
        do {
            zubrix_out_buffer out = {out_bytes, piece, 0};
            code = zubrix_stream_code(stream, &in, &out, ended ? ZUBRIX_FINISH : ZUBRIX_RUN);
            if (fwrite(out_bytes, 1, out.pos, output) != out.pos) code = ZUBRIX_ERROR_WRITE;
        } while (code == ZUBRIX_OK && (in.pos < in.size || ended));
    }
    if (code != ZUBRIX_STREAM_END || fclose(output) != 0) {
        fprintf(stderr, "stream_driver: %s\n", stream != NULL ? zubrix_stream_message(stream) : zubrix_error_message(code));
        return 1;
    }
    zubrix_stream_free(stream);
    return 0;
}
