// Whole writes to a descriptor: one buffer, or a list of parts. The C library
// only, so that the archive library, which links nothing else, uses them too.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace glimsel {

// Writes all of `data` to `fd`, repeating interrupted and partial writes. A
// stream that shares its file description with a non-blocking standard input
// (one socket for both) is waited for instead of losing what does not fit.
// False, errno telling why, when a write fails or takes nothing (EIO).
inline bool write_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		ssize_t done = write(fd, p, size);
		if (done > 0) {
			p += done;
			size -= static_cast<size_t>(done);
			continue;
		}
		if (done == 0) {
			errno = EIO;
			return false;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return false;
		struct pollfd w = {fd, POLLOUT, 0};
		if (poll(&w, 1, -1) < 0 && errno != EINTR)
			return false;
	}
	return true;
}

// Steps over the first `done` bytes of the `count` parts at `parts`, as a
// writev that took `done` bytes leaves them.
inline void skip_written(struct iovec *&parts, size_t &count, size_t done)
{
	while (count > 0 && done >= parts->iov_len) {
		done -= parts->iov_len;
		parts++;
		count--;
	}
	if (count > 0) {
		parts->iov_base = static_cast<char *>(parts->iov_base) + done;
		parts->iov_len -= done;
	}
}

// Writes all the parts, in one writev where the descriptor takes them all;
// interrupted and partial writes are repeated. False when a write fails or
// takes nothing.
inline bool writev_all(int fd, struct iovec *parts, size_t count)
{
	while (count > 0) {
		int n = count > IOV_MAX ? IOV_MAX : static_cast<int>(count);
		ssize_t done = writev(fd, parts, n);
		if (done < 0 && errno == EINTR)
			continue;
		if (done <= 0)
			return false;
		skip_written(parts, count, static_cast<size_t>(done));
	}
	return true;
}

} // namespace glimsel
