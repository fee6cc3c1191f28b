// Opening an archive, reading single files out of it, closing it.
#include "reader.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint8_t empty_file[1] = {0};

uint64_t readLe64(const unsigned char *b)
{
	uint64_t v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | b[i];
	return v;
}

} // namespace

Error preadFull(int fd, void *buf, uint64_t len, uint64_t offset, uint64_t *got)
{
	auto *p = static_cast<char *>(buf);
	uint64_t done = 0;
	while (done < len) {
		uint64_t want = len - done;
		if (want > 0x40000000)
			want = 0x40000000;
		ssize_t n = pread(fd, p + done, size_t(want), off_t(offset + done));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errorFromErrno(errno);
		}
		if (n == 0)
			break;
		done += uint64_t(n);
	}
	*got = done;
	return Error::None;
}

namespace {

Error readHeader(int fd, Header &header, uint64_t *data_offset)
{
	unsigned char len_bytes[8];
	uint64_t got = 0;
	Error err = preadFull(fd, len_bytes, 8, 0, &got);
	if (err != Error::None)
		return err;
	if (got < 8)
		return Error::InvalidArchive;
	uint64_t h = readLe64(len_bytes);
	if (h > kMaxHeaderSize)
		return Error::HeaderTooLarge;
	auto *text = static_cast<char *>(memAlloc(size_t(h)));
	if (!text)
		return Error::OutOfMemory;
	err = preadFull(fd, text, h, 8, &got);
	if (err == Error::None && got < h)
		err = Error::InvalidArchive;
	if (err == Error::None)
		err = parseHeader(header, text, size_t(h));
	memFree(text);
	*data_offset = 8 + h + calculatePadding(8 + h);
	return err;
}

} // namespace

Error archiveOpen(const char *path, AsarArchive **out)
{
	// Non-blocking, so that a named pipe fails instead of waiting for a writer.
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return errorFromErrno(errno);
	Header header;
	uint64_t data_offset;
	Error err = readHeader(fd, header, &data_offset);
	struct stat st;
	if (err == Error::None && fstat(fd, &st) != 0) {
		err = errorFromErrno(errno);
		deinitHeader(header);
	}
	if (err != Error::None) {
		close(fd);
		return err;
	}
	auto *a = static_cast<AsarArchive *>(memAlloc(sizeof(AsarArchive)));
	if (!a) {
		deinitHeader(header);
		close(fd);
		return Error::OutOfMemory;
	}
	a->header = header;
	a->data_offset = data_offset;
	a->file = fd;
	a->file_size = uint64_t(st.st_size);
	*out = a;
	return Error::None;
}

Error archiveReadFile(AsarArchive *archive, const char *path, const uint8_t **out, uint64_t *size_out)
{
	const FileEntry *fe = findEntry(archive->header, path, std::strlen(path));
	if (!fe)
		return Error::FileNotFound;
	if (fe->size == 0) {
		*out = empty_file;
		*size_out = 0;
		return Error::None;
	}
	// The bytes must lie inside the file as it is now: checked before
	// anything is allocated, since the file may have been rewritten.
	uint64_t start = archive->data_offset + fe->offset;
	uint64_t end = start + fe->size;
	if (start < fe->offset || end < start)
		return Error::UnexpectedEOF;
	// The length seen at open (or since) vouches for most reads; only an
	// end beyond it asks the file again, as it may have grown in place.
	std::atomic_ref<uint64_t> known(archive->file_size);
	if (end > known.load(std::memory_order_relaxed)) {
		struct stat st;
		if (fstat(archive->file, &st) != 0)
			return errorFromErrno(errno);
		if (end > uint64_t(st.st_size))
			return Error::UnexpectedEOF;
		known.store(uint64_t(st.st_size), std::memory_order_relaxed);
	}
	if (fe->size > SIZE_MAX)
		return Error::OutOfMemory;
	auto *buf = static_cast<uint8_t *>(memAlloc(size_t(fe->size)));
	if (!buf)
		return Error::OutOfMemory;
	uint64_t got = 0;
	Error err = preadFull(archive->file, buf, fe->size, start, &got);
	if (err == Error::None && got < fe->size)
		err = Error::UnexpectedEOF;
	if (err != Error::None) {
		memFree(buf);
		return err;
	}
	*out = buf;
	*size_out = fe->size;
	return Error::None;
}

void archiveClose(AsarArchive *archive)
{
	deinitHeader(archive->header);
	close(archive->file);
	memFree(archive);
}
