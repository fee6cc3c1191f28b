/* libglimsel-archive: pack a directory into an archive, read files back.
 * Every failure writes one line on standard error; a null pointer where a
 * string, handle or size pointer belongs is such a failure. */
#ifndef GLIMSEL_ARCHIVE_H
#define GLIMSEL_ARCHIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AsarArchive AsarArchive;

/* Packs source_path into output_path; files matching a pattern go to
 * output_path + ".unpacked". Returns 1 on success, 0 on failure. */
int32_t asar_pack(const char *source_path, const char *output_path,
		  const char *const *unpack_patterns, int32_t pattern_count);

/* Opens an archive; null on failure. */
AsarArchive *asar_open(const char *path);

/* Returns the bytes of one file (owned by the caller) and stores its size;
 * null on failure, *size_out untouched. */
const uint8_t *asar_read_file(AsarArchive *archive, const char *path, uint64_t *size_out);

/* Releases a buffer from asar_read_file with the size reported for it. */
void asar_free_buffer(const uint8_t *buffer, uint64_t size);

/* Closes a handle (null: nothing); buffers read from it stay valid. */
void asar_close(AsarArchive *archive);

#ifdef __cplusplus
}
#endif

#endif
