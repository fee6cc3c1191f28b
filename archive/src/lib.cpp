// The five exported functions and their failure lines.
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#pragma GCC visibility push(default)
#include "glimsel_archive.h"
#pragma GCC visibility pop

#include "common/io.h"
#include "reader.h"
#include "writer.h"

namespace {

// Process-wide state: failure lines of concurrent calls must not mix.
struct Library {
	// Held across the whole writev_all call, so a line that needs several writes still comes out
	// unbroken among the threads of this process.
	pthread_mutex_t stderr_lock;
};

Library lib = {PTHREAD_MUTEX_INITIALIZER};

// Writes the pieces as one line on standard error, in one write when it can.
void writeFailure(struct iovec *parts, int count)
{
	pthread_mutex_lock(&lib.stderr_lock);
	glimsel::writev_all(STDERR_FILENO, parts, size_t(count));
	pthread_mutex_unlock(&lib.stderr_lock);
}

struct iovec piece(const char *s)
{
	// The length leaves out the NUL. The iovec only borrows the text, which must live until the
	// line is written.
	return {const_cast<char *>(s), std::strlen(s)};
}

// A non-null path needs a prefix that ends in an open quote, because the piece after the path
// closes it: "asar_read_file failed for '" + "a.txt" + "': " + "error." + the name. That case
// fills all six parts.
void reportFailure(const char *prefix, const char *path, Error err)
{
	struct iovec parts[6];
	int n = 0;
	parts[n++] = piece(prefix);
	if (path) {
		parts[n++] = piece(path);
		parts[n++] = piece("': ");
	}
	parts[n++] = piece("error.");
	parts[n++] = piece(errorName(err));
	parts[n++] = piece("\n");
	writeFailure(parts, n);
}

} // namespace

int32_t asar_pack(const char *source_path, const char *output_path, const char *const *unpack_patterns,
		  int32_t pattern_count)
{
	// The patterns are copied into one block for the length of the call.
	Patterns patterns{nullptr, 0};
	char **copies = nullptr;
	bool null_pattern = false;
	// Runs before the strlen calls below, which must not meet a null pattern. A null array or a
	// count of zero or less means no patterns.
	if (unpack_patterns && pattern_count > 0)
		for (int32_t i = 0; i < pattern_count; i++)
			null_pattern = null_pattern || !unpack_patterns[i];
	if (!source_path || !output_path || null_pattern) {
		reportFailure("asar_pack failed: ", nullptr, Error::NullArgument);
		return 0;
	}
	if (unpack_patterns && pattern_count > 0) {
		size_t total = 0;
		for (int32_t i = 0; i < pattern_count; i++)
			total += std::strlen(unpack_patterns[i]) + 1;
		// The pointers come first, the texts follow. With 8-byte pointers, "*.node" and "lib" take
		// 16 + 7 + 4 = 27 bytes, and the first text starts at byte 16. One memFree releases it
		// all.
		copies = static_cast<char **>(memAlloc(size_t(pattern_count) * sizeof(char *) + total));
		if (!copies)
			return 0;
		char *text = reinterpret_cast<char *>(copies + pattern_count);
		for (int32_t i = 0; i < pattern_count; i++) {
			size_t len = std::strlen(unpack_patterns[i]) + 1;
			std::memcpy(text, unpack_patterns[i], len);
			copies[i] = text;
			text += len;
		}
		patterns = Patterns{copies, pattern_count};
	}
	Error err = pack(source_path, output_path, patterns);
	// Freed before the result is looked at, so both returns below are covered; copies is null when
	// there were no patterns.
	memFree(copies);
	if (err != Error::None) {
		reportFailure("asar_pack failed: ", nullptr, err);
		return 0;
	}
	return 1;
}

AsarArchive *asar_open(const char *path)
{
	AsarArchive *archive = nullptr;
	Error err = path ? archiveOpen(path, &archive) : Error::NullArgument;
	if (err != Error::None) {
		reportFailure("asar_open failed: ", nullptr, err);
		return nullptr;
	}
	return archive;
}

const uint8_t *asar_read_file(AsarArchive *archive, const char *path, uint64_t *size_out)
{
	const uint8_t *buf = nullptr;
	uint64_t size = 0;
	if (!path) {
		// No path to name in the line.
		reportFailure("asar_read_file failed: ", nullptr, Error::NullArgument);
		return nullptr;
	}
	// On failure *size_out is left untouched; only a null return tells the caller.
	Error err = archive && size_out ? archiveReadFile(archive, path, &buf, &size) : Error::NullArgument;
	if (err != Error::None) {
		reportFailure("asar_read_file failed for '", path, err);
		return nullptr;
	}
	*size_out = size;
	return buf;
}

void asar_free_buffer(const uint8_t *buffer, uint64_t size)
{
	// A read of an empty file returns the static empty_file buffer, which must not reach free. The
	// caller therefore has to hand back the size it was given.
	if (size == 0)
		return;
	memFree(const_cast<uint8_t *>(buffer));
}

void asar_close(AsarArchive *archive)
{
	if (archive)
		archiveClose(archive);
}
