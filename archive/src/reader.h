// The archive handle: an open archive file and its header tree.
#pragma once

#include <cstdint>

#include "asar.h"

struct AsarArchive {
	Header header;
	uint64_t data_offset;
	int file;
	// Largest file length seen; read and raised through std::atomic_ref.
	uint64_t file_size;
};

Error archiveOpen(const char *path, AsarArchive **out);

// On success *out is the caller's (a static empty buffer for size 0).
Error archiveReadFile(AsarArchive *archive, const char *path, const uint8_t **out, uint64_t *size_out);

void archiveClose(AsarArchive *archive);

// Reads until len bytes have arrived or the file ends; *got tells how many.
Error preadFull(int fd, void *buf, uint64_t len, uint64_t offset, uint64_t *got);
