// Output files: the archive through a temporary file, the side directory.
#include "output.h"

#include "asar.h"
#include "common/io.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kOutputBuffer = 8192;
// Files at least this large move by copy_file_range after a flush.
constexpr uint64_t kDirectCopy = 32768;

// The write side of one archive: the first `used` bytes of buf have not reached fd yet. Code that
// writes to fd directly must call flush first, or the bytes land out of order.
struct Output {
	int fd;
	size_t used;
	char buf[kOutputBuffer];
};

Error writeAll(int fd, const char *p, size_t len)
{
	return glimsel::write_all(fd, p, len) ? Error::None : errorFromErrno(errno);
}

// The buffer counts as empty even after a failed write, so an error here has to end the job: the
// lost bytes are not tried again.
Error flush(Output &out)
{
	Error err = writeAll(out.fd, out.buf, out.used);
	out.used = 0;
	return err;
}

Error put(Output &out, const void *data, size_t len)
{
	auto *p = static_cast<const char *>(data);
	while (len) {
		if (out.used == kOutputBuffer) {
			Error err = flush(out);
			if (err != Error::None)
				return err;
		}
		// Takes what fits and loops for the rest. With 8000 bytes used, a put of 500 copies 192,
		// flushes the full buffer and then stores the other 308.
		size_t n = len < kOutputBuffer - out.used ? len : kOutputBuffer - out.used;
		std::memcpy(out.buf + out.used, p, n);
		out.used += n;
		p += n;
		len -= n;
	}
	return Error::None;
}

// Reads `len` bytes at `offset` of `fd` through the output buffer.
Error copyBuffered(Output &out, int fd, uint64_t offset, uint64_t len)
{
	while (len) {
		if (out.used == kOutputBuffer) {
			Error err = flush(out);
			if (err != Error::None)
				return err;
		}
		size_t room = kOutputBuffer - out.used;
		size_t want = len < room ? size_t(len) : room;
		// Reads straight into the free part of the buffer, so small files gather there and share
		// one write. The explicit offset makes the file position of fd irrelevant.
		ssize_t n = pread(fd, out.buf + out.used, want, off_t(offset));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return errorFromErrno(errno);
		}
		if (n == 0)
			return Error::FileChangedDuringPack;
		out.used += size_t(n);
		offset += uint64_t(n);
		len -= uint64_t(n);
	}
	return Error::None;
}

// Errors that mean the kernel cannot copy between these two files. Callers then fall back to plain
// reads and writes, which report an error of their own if the descriptor itself is at fault.
bool noKernelCopy(int errnum)
{
	return errnum == EXDEV || errnum == EINVAL || errnum == ENOSYS || errnum == EOPNOTSUPP || errnum == EBADF;
}

// Copies exactly `size` bytes of `fd` into the archive. A file that has
// shrunk or grown since the walk ends the job: its header entry is written.
Error copyExact(Output &out, int fd, uint64_t size)
{
	uint64_t done = 0;
	Error err = Error::None;
	if (size >= kDirectCopy) {
		// copy_file_range writes at the current position of out.fd, so the header and earlier
		// files still in the buffer must go out first.
		err = flush(out);
		while (err == Error::None && done < size) {
			auto in_off = off_t(done);
			// At most 1 GiB is asked for per call, and a call may copy less; the loop goes on from
			// `done`.
			uint64_t want = size - done < 0x40000000 ? size - done : 0x40000000;
			ssize_t n = copy_file_range(fd, &in_off, out.fd, nullptr, size_t(want), 0);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && noKernelCopy(errno))
				break;
			if (n < 0)
				err = errorFromErrno(errno);
			else if (n == 0)
				err = Error::FileChangedDuringPack;
			else
				done += uint64_t(n);
		}
	}
	// Takes over wherever the kernel copy stopped: from 0 for small files or an unsupported pair,
	// and with nothing left to do after a full copy.
	if (err == Error::None)
		err = copyBuffered(out, fd, done, size - done);
	if (err != Error::None)
		return err;
	// Growth shows as a readable byte just past the expected end: for a size of 100, a byte at
	// offset 100 means the file is now longer than its header entry says.
	char probe;
	ssize_t n;
	do
		n = pread(fd, &probe, 1, off_t(size));
	while (n < 0 && errno == EINTR);
	if (n < 0)
		return errorFromErrno(errno);
	return n > 0 ? Error::FileChangedDuringPack : Error::None;
}

// Copies the whole of `in` to `out_fd`.
Error copyWhole(int in, int out_fd)
{
	for (;;) {
		// With null offsets the call advances both file positions, so the read loop below can
		// carry on from the same place after a fallback.
		ssize_t n = copy_file_range(in, nullptr, out_fd, nullptr, 0x40000000, 0);
		if (n == 0)
			return Error::None;
		if (n > 0)
			continue;
		if (errno == EINTR)
			continue;
		if (noKernelCopy(errno))
			break;
		return errorFromErrno(errno);
	}
	char buf[8192];
	for (;;) {
		ssize_t n = read(in, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errorFromErrno(errno);
		if (n == 0)
			return Error::None;
		Error err = writeAll(out_fd, buf, size_t(n));
		if (err != Error::None)
			return err;
	}
}

// Creates a new file named like `base` with a random suffix in `dir`.
Error createTemp(int dir, const char *base, mode_t mode, char *name, size_t name_size, int *fd)
{
	// Shared by all threads, so two calls at the same clock reading still hash different input.
	static std::atomic<uint32_t> counter{0};
	for (int attempt = 0; attempt < 100; attempt++) {
		struct timespec ts;
		clock_gettime(CLOCK_MONOTONIC, &ts);
		uint32_t r = hashName(uint32_t(getpid()) ^ counter.fetch_add(1), reinterpret_cast<const char *>(&ts),
				      sizeof ts);
		// The base is cut to 200 bytes, so the longest name is 1 + 200 + 1 + 8 = 210 bytes and
		// fits kTempName with its NUL. O_EXCL turns a name already taken into EEXIST, which leads
		// to another attempt.
		snprintf(name, name_size, ".%.200s.%08x", base, r);
		*fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
		if (*fd >= 0)
			return Error::None;
		if (errno != EEXIST)
			return errorFromErrno(errno);
	}
	return Error::PathAlreadyExists;
}

constexpr size_t kTempName = 220;

// Creates `path` below `base` and all missing directories above it.
Error makePath(int base, const char *path)
{
	// Tries the full path first, so the parents are only walked when one is missing.
	if (mkdirat(base, path, 0777) == 0)
		return Error::None;
	if (errno == ENOENT) {
		Buf p{};
		if (!bufAppend(p, path, std::strlen(path) + 1))
			return Error::OutOfMemory;
		// Cuts the path at each slash in turn: "a/b/c" makes "a", then "a/b", and the call after
		// the loop makes the whole. Starting at 1 skips a leading slash, and a repeated slash is
		// passed over. A parent that exists already is fine.
		for (size_t i = 1; i + 1 < p.len; i++) {
			if (p.data[i] != '/' || p.data[i - 1] == '/')
				continue;
			p.data[i] = 0;
			int rc = mkdirat(base, p.data, 0777);
			int errnum = errno;
			p.data[i] = '/';
			if (rc != 0 && errnum != EEXIST) {
				bufFree(p);
				return errorFromErrno(errnum);
			}
		}
		bufFree(p);
		if (mkdirat(base, path, 0777) == 0)
			return Error::None;
	}
	// errno comes from the last mkdirat of the full path. EEXIST does not say what is there, so
	// the stat decides; it follows links, so a link to a directory will do.
	if (errno != EEXIST)
		return errorFromErrno(errno);
	struct stat st;
	if (fstatat(base, path, &st, 0) != 0)
		return errorFromErrno(errno);
	return S_ISDIR(st.st_mode) ? Error::None : Error::NotDir;
}

// Copies one file into the side directory: a temporary file with the
// source's permission bits, renamed over the destination.
Error unpackFile(int source_dir, int side, const char *path)
{
	const char *slash = std::strrchr(path, '/');
	const char *base = slash ? slash + 1 : path;
	int dest = side;
	Error err = Error::None;
	if (slash) {
		Buf dir{};
		if (!bufAppend(dir, path, size_t(slash - path)) || !bufPut(dir, 0))
			err = Error::OutOfMemory;
		if (err == Error::None)
			err = makePath(side, dir.data);
		if (err == Error::None) {
			// The temporary file, the rename and the cleanup all go through this one descriptor,
			// so they act on the same directory. Without a slash in the path, dest is the caller's
			// `side` and must not be closed here.
			dest = openat(side, dir.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
			if (dest < 0)
				err = errorFromErrno(errno);
		}
		bufFree(dir);
		if (err != Error::None)
			return err;
	}
	int in = openat(source_dir, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (in < 0 || fstat(in, &st) != 0)
		err = errorFromErrno(errno);
	char tmp[kTempName];
	int out = -1;
	if (err == Error::None)
		err = createTemp(dest, base, st.st_mode & 07777, tmp, sizeof tmp, &out);
	// The umask may have removed bits when the file was created; this restores them. The
	// descriptor is already open for writing, so a read-only source mode does not stop the copy.
	if (err == Error::None && fchmod(out, st.st_mode & 07777) != 0)
		err = errorFromErrno(errno);
	if (err == Error::None)
		err = copyWhole(in, out);
	// close can be the first call to report a failed write, so it is checked before the rename. An
	// earlier error is kept.
	if (out >= 0 && close(out) != 0 && err == Error::None)
		err = errorFromErrno(errno);
	if (err == Error::None && renameat(dest, tmp, dest, base) != 0)
		err = errorFromErrno(errno);
	// out is closed by now and only tells that tmp was created.
	if (err != Error::None && out >= 0)
		unlinkat(dest, tmp, 0);
	if (in >= 0)
		close(in);
	if (dest != side)
		close(dest);
	return err;
}

// Copies the entries marked should_unpack to a directory named after the output: "out/app.asar"
// gets "out/app.asar.unpacked". Stops at the first error.
Error writeUnpacked(const WalkContext &ctx, const char *output_path)
{
	Buf side{};
	if (!bufPuts(side, output_path) || !bufPuts(side, ".unpacked") || !bufPut(side, 0)) {
		bufFree(side);
		return Error::OutOfMemory;
	}
	Error err = makePath(AT_FDCWD, side.data);
	int fd = -1;
	if (err == Error::None) {
		fd = open(side.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			err = errorFromErrno(errno);
	}
	bufFree(side);
	for (size_t i = 0; err == Error::None && i < ctx.entries.len; i++)
		if (ctx.entries[i].should_unpack)
			err = unpackFile(ctx.source_dir, fd, ctx.paths.data + ctx.entries[i].relative_path);
	if (fd >= 0)
		close(fd);
	return err;
}

// Writes the layout that readHeader expects: 8 length bytes, lowest first, the header, zero
// padding, then the packed files in entry order with nothing between them. A header of 300 bytes
// starts with 2C 01 and six zero bytes.
Error writeData(Output &out, const WalkContext &ctx, const Buf &header)
{
	unsigned char len_bytes[8];
	for (int i = 0; i < 8; i++)
		len_bytes[i] = static_cast<unsigned char>(uint64_t(header.len) >> (8 * i));
	static const char zeros[4] = {0, 0, 0, 0};
	Error err = put(out, len_bytes, 8);
	if (err == Error::None)
		err = put(out, header.data, header.len);
	if (err == Error::None)
		err = put(out, zeros, size_t(calculatePadding(8 + uint64_t(header.len))));
	for (size_t i = 0; err == Error::None && i < ctx.entries.len; i++) {
		const FileToWrite &f = ctx.entries[i];
		if (f.should_unpack)
			continue;
		// O_NONBLOCK keeps the open from hanging if the path has become a named pipe since the
		// walk.
		int fd = openat(ctx.source_dir, ctx.paths.data + f.relative_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
		if (fd < 0)
			return errorFromErrno(errno);
		err = copyExact(out, fd, f.size);
		close(fd);
	}
	return err == Error::None ? flush(out) : err;
}

} // namespace

// The archive goes to a temporary file beside the output and replaces the
// output by a rename once the archive and the side directory are complete.
Error writeArchive(const WalkContext &ctx, const char *output_path, const Buf &header)
{
	const char *slash = std::strrchr(output_path, '/');
	const char *base = slash ? slash + 1 : output_path;
	// Empty for an empty path or one that ends in a slash: there is no file name to write to.
	if (!*base)
		return Error::IsDir;
	Buf dir{};
	// "out/app.asar" gives "out", "/app.asar" keeps its slash as "/", and a bare "app.asar" gives
	// ".".
	bool ok = slash ? bufAppend(dir, output_path, slash == output_path ? 1 : size_t(slash - output_path))
			: bufPut(dir, '.');
	if (!ok || !bufPut(dir, 0)) {
		bufFree(dir);
		return Error::OutOfMemory;
	}
	int dir_fd = open(dir.data, O_PATH | O_DIRECTORY | O_CLOEXEC);
	bufFree(dir);
	if (dir_fd < 0)
		return errorFromErrno(errno);
	// A directory in the way would only show at the final rename.
	struct stat st;
	// A failed stat is no error here, as the output usually does not exist yet.
	if (fstatat(dir_fd, base, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
		close(dir_fd);
		return Error::IsDir;
	}
	char tmp[kTempName];
	auto *out = static_cast<Output *>(memAlloc(sizeof(Output)));
	Error err = out ? Error::None : Error::OutOfMemory;
	if (err == Error::None)
		err = createTemp(dir_fd, base, 0666, tmp, sizeof tmp, &out->fd);
	if (err != Error::None) {
		memFree(out);
		close(dir_fd);
		return err;
	}
	// memAlloc leaves the memory unset, and createTemp has filled in only fd.
	out->used = 0;
	err = writeData(*out, ctx, header);
	if (err == Error::None) {
		bool any = false;
		for (size_t i = 0; i < ctx.entries.len; i++)
			any = any || ctx.entries[i].should_unpack;
		if (any)
			err = writeUnpacked(ctx, output_path);
	}
	if (close(out->fd) != 0 && err == Error::None)
		err = errorFromErrno(errno);
	// Both names are in the same directory, so the rename stays on one file system and swaps the
	// archive in as one step; until then an existing output is untouched.
	if (err == Error::None && renameat(dir_fd, tmp, dir_fd, base) != 0)
		err = errorFromErrno(errno);
	if (err != Error::None)
		unlinkat(dir_fd, tmp, 0);
	memFree(out);
	close(dir_fd);
	return err;
}
