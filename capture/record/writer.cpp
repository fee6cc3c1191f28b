#include "capture/record/writer.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "capture/record/frames.h"
#include "capture/record/pacing.h"

// The writer thread's state, one segment at a time.
static struct {
	int fd;                        // the encoder's pipe
	int fps;
	const std::atomic<bool> *stop; // asks the writer to end
	size_t size;                   // bytes in a frame
	frame_source source;           // the picture being written
} writer;

static double monotonic_seconds()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// One write of the frame's bytes from memory, as pages lent to the pipe or
// as a copy.
static ssize_t write_memory(size_t done, size_t left, bool lend)
{
	const unsigned char *data = start_reading(&writer.source);
	ssize_t count;
	if (lend) {
		iovec part = {const_cast<unsigned char *>(data + done), left};
		count = vmsplice(writer.fd, &part, 1, SPLICE_F_NONBLOCK);
	} else {
		count = write(writer.fd, data + done, left);
	}
	int error = errno;
	done_reading(writer.source);
	errno = error;
	return count;
}

// Hands one whole frame to the pipe. Its pages are lent (spliced from the
// file, or from memory), not copied; they stay unchanged until the pipe is
// drained. A file that ends early is made up with zeros, so the frame is
// whole. False when the encoder is gone, or when it took no bytes for a
// second after the writer was asked to stop.
static bool write_frame()
{
	static const unsigned char zeros[1 << 16] = {};
	enum { file, pages, bytes, padding } how = writer.source.fd >= 0 ? file : pages;
	double progress = monotonic_seconds();
	double stop_seen = 0;
	loff_t at = writer.source.offset;
	size_t done = 0;
	while (done < writer.size) {
		size_t left = writer.size - done;
		ssize_t count;
		if (how == file)
			count = splice(writer.source.fd, &at, writer.fd, nullptr, left, SPLICE_F_NONBLOCK);
		else if (how == pages || how == bytes)
			count = write_memory(done, left, how == pages);
		else
			count = write(writer.fd, zeros, std::min(left, sizeof zeros));
		if (count > 0) {
			done += (size_t)count;
			progress = monotonic_seconds();
			continue;
		}
		if (count < 0 && errno == EINTR)
			continue;
		if (how == file && (count == 0 || errno == EINVAL || errno == ENOSYS)) {
			how = padding; // the file ended early
			continue;
		}
		if (how == pages && count < 0 && (errno == EINVAL || errno == ENOSYS)) {
			how = bytes; // not a pipe after all: plain writes
			continue;
		}
		if (count < 0 && errno != EAGAIN)
			return false;
		if (*writer.stop) {
			double now = monotonic_seconds();
			if (stop_seen == 0)
				stop_seen = now;
			if (now - std::max(progress, stop_seen) >= 1.0)
				return false;
		}
		pollfd pipe = {writer.fd, POLLOUT, 0};
		poll(&pipe, 1, 100);
	}
	return true;
}

// Waits until the encoder has read everything in the pipe, so that no
// page of the picture written is still lent. False when a stop comes first.
static bool drain_pipe()
{
	int pending = 0;
	while (ioctl(writer.fd, FIONREAD, &pending) == 0 && pending > 0) {
		if (*writer.stop)
			return false;
		g_usleep(500);
	}
	return true;
}

// The writer thread: the newest picture at writer.fps frames per second,
// counted from the thread's start; a picture written again goes as it is.
static void *write_frames(void *)
{
	writer.size = frame_bytes();
	writer.source = {nullptr, -1, 0, false, 0};
	take_newest(&writer.source); // the pipe is empty
	const double t0 = monotonic_seconds();
	int64_t next = 0;
	while (!*writer.stop) {
		int64_t due = (int64_t)((monotonic_seconds() - t0) * writer.fps);
		int64_t k = frame_to_write(due, next, writer.fps);
		if (k < 0) {
			double wait = t0 + (double)next / writer.fps - monotonic_seconds();
			if (wait > 0)
				g_usleep((gulong)(wait * 1e6));
			continue;
		}
		if (writer.size) {
			bool newer = newer_than(writer.source);
			if (newer && !drain_pipe())
				break;
			if (newer)
				take_newest(&writer.source);
			if (!write_frame())
				break;
		}
		next = k + 1;
	}
	// A producer's buffer stays lent until the encoder has ended (segment_ended).
	return nullptr;
}

bool start_writer(pthread_t *thread, int fd, int fps, const std::atomic<bool> *stop)
{
	writer.fd = fd;
	writer.fps = fps;
	writer.stop = stop;
	return pthread_create(thread, nullptr, write_frames, nullptr) == 0;
}
