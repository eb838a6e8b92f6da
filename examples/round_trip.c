/* Compresses a text in memory through the C interface of the zubrix
 * library, restores it, and shows the message for an input that is no
 * archive. */
#include <zubrix/zubrix_c.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Finds its counter through the context pointer, which main sets to the address of reports, so no
   global is needed. */
static int count_reports(void* context, int64_t done, int64_t total) {
    (void)done;
    (void)total;
    ++*(int*)context;
    return 0; /* nonzero would stop the call */
}

int main(void) {
    const char* line = "In the beginning was the word, and the word was compressed. ";
    size_t size = 0, archive_size = 0, restored_size = 0;
    /* The line has 60 characters, so this is 256 * 60 = 15360 bytes plus one for the terminator. */
    char* text = malloc(256 * strlen(line) + 1);
    if (text == NULL) return 1;
    /* strcat looks for a terminator, so the buffer must be an empty string before the first
       append. */
    text[0] = '\0';
    for (int i = 0; i < 256; ++i) strcat(text, line);
    size = strlen(text);

    size_t capacity = zubrix_compress_bound(size);
    unsigned char* archive = malloc(capacity);
    /* Holds exactly the text's bytes with no terminator, hence memcmp below and not strcmp. */
    char* restored = malloc(size);
    int reports = 0;
    zubrix_progress progress = {count_reports, &reports};
    /* A failed allocation becomes an error code, so it shares the failure message below. */
    int code = archive == NULL || restored == NULL
                   ? ZUBRIX_ERROR_OUT_OF_MEMORY
                   : zubrix_compress(text, size, archive, capacity, &archive_size, 2, NULL, &progress);
    if (code == ZUBRIX_OK)
        code = zubrix_decompress(archive, archive_size, restored, size, &restored_size, NULL, NULL);
    /* The order matters: memcmp runs only once both buffers exist and hold size bytes. */
    if (code != ZUBRIX_OK || restored_size != size || memcmp(text, restored, size) != 0) {
        printf("round trip failed: %s\n", zubrix_error_message(code));
        return 1;
    }
    printf("zubrix %s (C): %zu -> %zu bytes, restored exactly, %d progress report(s)\n", zubrix_version_string(),
           size, archive_size, reports);
    /* Reuses restored, whose check is over; the code is only printed and leaves the exit status at
       0. */
    code = zubrix_decompress(text, size, restored, size, &restored_size, NULL, NULL);
    printf("decompressing the text itself: %s\n", zubrix_error_message(code));
    free(text);
    free(archive);
    free(restored);
    return 0;
}
