// Fuzzes asar_open and asar_read_file: the input is the archive file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "glimsel_archive.h"

namespace {

// Kept open across runs and emptied at the start of each one.
int archive_fd = -1;

void readOne(AsarArchive *archive, const std::string &path)
{
	uint64_t size = 0;
	const uint8_t *buf = asar_read_file(archive, path.c_str(), &size);
	if (!buf)
		return;
	// Touch the first and last byte so that a short buffer shows.
	if (size) {
		// The volatile target keeps the compiler from dropping the two reads.
		volatile uint8_t sink = buf[0];
		sink = buf[size - 1];
		(void)sink;
	}
	asar_free_buffer(buf, size);
}

// Quoted runs of the header text, as candidate names.
std::vector<std::string> namesIn(const uint8_t *data, size_t size)
{
	std::vector<std::string> names;
	// The header text starts after 8 bytes. Shorter input skips the loop, and the cap of 24 names
	// bounds the work for one input. Escapes are not decoded.
	size_t i = 8;
	while (i < size && names.size() < 24) {
		const void *q = std::memchr(data + i, '"', size - i);
		if (!q)
			break;
		size_t start = size_t(static_cast<const uint8_t *>(q) - data) + 1;
		// The opening quote may be the last byte, which leaves nothing to search.
		const void *e = start < size ? std::memchr(data + start, '"', size - start) : nullptr;
		if (!e)
			break;
		size_t end = size_t(static_cast<const uint8_t *>(e) - data);
		names.emplace_back(reinterpret_cast<const char *>(data + start), end - start);
		i = end + 1;
	}
	return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (archive_fd < 0)
		archive_fd = memfd_create("archive", MFD_CLOEXEC);
	// Without the truncation the tail of a longer earlier input would stay behind the new one.
	if (archive_fd < 0 || ftruncate(archive_fd, 0) != 0)
		return 0;
	if (size && pwrite(archive_fd, data, size, 0) != ssize_t(size))
		return 0;
	char path[64];
	// asar_open takes a path, and this one leads to the memory file.
	snprintf(path, sizeof path, "/proc/self/fd/%d", archive_fd);
	AsarArchive *archive = asar_open(path);
	if (!archive)
		return 0;
	std::vector<std::string> names = namesIn(data, size);
	for (const char *p : {"a", "", "/", "a.txt", "sub/b.bin", "sub/b.bin/"})
		readOne(archive, p);
	std::string joined;
	for (const std::string &n : names) {
		// c_str() would cut such a name at the NUL.
		if (n.find('\0') != std::string::npos)
			continue;
		readOne(archive, n);
		readOne(archive, n + "/");
		// Names a, b and c give the paths a, a/b and a/b/c, which may reach into directories.
		joined = joined.empty() ? n : joined + "/" + n;
		readOne(archive, joined);
	}
	asar_close(archive);
	return 0;
}
