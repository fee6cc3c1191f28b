#include "capture/record/segments.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "capture/output.h"
#include "capture/record/arguments.h"
#include "capture/record/pacing.h"
#include "capture/record/stream.h"

segment_state segment = {0, -1, {}, {false}, 0, nullptr, 0, 0};

static double monotonic_seconds()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// What the writer writes a frame from: its own frame buffer, or a
// producer's picture, in a memory file (a descriptor of the writer's own)
// or in the producer's mapping.
struct frame_source {
	const unsigned char *data; // the frame in memory, or null
	int fd;                    // the producer's file, or -1
	loff_t offset;             // where the frame begins in it
	bool borrowed;             // data is the producer's: read under capture.lend_lock
};

// The writer thread's state, one segment at a time.
static struct {
	int fd;                     // the encoder's pipe
	size_t size;                // bytes in a frame
	unsigned char *front;       // the writer's own frame buffer
	uint64_t front_number;      // the picture in it
	uint64_t written;           // the picture being written
	int lent_fd;                // the producer's file being written, or -1
	frame_source source;
} writer;

// One write of the frame's bytes from memory, as pages lent to the pipe or
// as a copy; -1 with errno EFAULT once a borrowed mapping went away.
static ssize_t write_memory(const frame_source &from, size_t done, size_t left, bool lend)
{
	std::unique_lock<std::mutex> hold;
	if (from.borrowed) {
		hold = std::unique_lock<std::mutex>(capture.lend_lock);
		if (capture.lent_gone) {
			errno = EFAULT;
			return -1;
		}
	}
	if (lend) {
		iovec part = {const_cast<unsigned char *>(from.data + done), left};
		return vmsplice(writer.fd, &part, 1, SPLICE_F_NONBLOCK);
	}
	return write(writer.fd, from.data + done, left);
}

// Hands one whole frame to the pipe. Its pages are lent (spliced from the
// file, or from memory), not copied; the caller keeps them unchanged until
// the pipe is drained. A file that ends early is made up with zeros, so the
// frame is whole. False when the encoder is gone, or when it took no bytes
// for a second after the writer was asked to stop.
static bool write_frame()
{
	static const unsigned char zeros[1 << 16] = {};
	const frame_source &from = writer.source;
	enum { file, pages, bytes, padding } how = from.fd >= 0 ? file : pages;
	double progress = monotonic_seconds();
	double stop_seen = 0;
	loff_t at = from.offset;
	size_t done = 0;
	while (done < writer.size) {
		size_t left = writer.size - done;
		ssize_t count;
		if (how == file)
			count = splice(from.fd, &at, writer.fd, nullptr, left, SPLICE_F_NONBLOCK);
		else if (how == pages || how == bytes)
			count = write_memory(from, done, left, how == pages);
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
		if (from.borrowed && count < 0 && errno == EFAULT) {
			// the stream copied the picture into the writer's buffer
			writer.source = {writer.front, -1, 0, false};
			writer.front_number = writer.written;
			how = pages;
			continue;
		}
		if (how == pages && count < 0 && (errno == EINVAL || errno == ENOSYS)) {
			how = bytes; // not a pipe after all: plain writes
			continue;
		}
		if (count < 0 && errno != EAGAIN)
			return false;
		if (segment.stop) {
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
// page of the writer's frame is still lent. False when a stop comes first.
static bool drain_pipe()
{
	int pending = 0;
	while (ioctl(writer.fd, FIONREAD, &pending) == 0 && pending > 0) {
		if (segment.stop)
			return false;
		g_usleep(500);
	}
	return true;
}

// Takes the newest picture, after the pipe was drained: the producer's
// buffer when that is the newest (its mapping, or a copy of its descriptor),
// else the held frame exchanged with the writer's own buffer. Called with
// capture.lock held.
static void take_newest()
{
	capture.lent = nullptr;
	capture.lent_data = nullptr;
	capture.lent_spare = nullptr;
	if (writer.lent_fd >= 0)
		close(writer.lent_fd);
	writer.lent_fd = -1;
	// (a file outlives its buffer; a mapping does not)
	bool direct = capture.direct_number > capture.frame_number;
	int own = direct && capture.direct_fd >= 0 ? fcntl(capture.direct_fd, F_DUPFD_CLOEXEC, 3) : -1;
	if (own >= 0 || (direct && capture.direct_data)) {
		// the picture stays the newest for a later segment's writer too
		writer.lent_fd = own;
		capture.lent = capture.direct;
		capture.lent_data = own >= 0 ? nullptr : capture.direct_data;
		capture.lent_spare = writer.front;
		capture.lent_gone = false;
		writer.written = capture.direct_number;
		writer.source = own >= 0 ? frame_source{nullptr, own, capture.direct_offset, false}
					 : frame_source{capture.direct_data, -1, 0, true};
		return;
	}
	std::swap(writer.front, capture.frame);
	std::swap(writer.front_number, capture.frame_number);
	writer.written = writer.front_number;
	writer.source = {writer.front, -1, 0, false};
}

// The writer thread: the held picture at segment.fps frames per second,
// counted from the thread's start. It owns one frame buffer and exchanges
// it with the held frame when a newer picture is there, or lends the
// producer's buffer when that is the newest; a picture written again goes
// as it is.
static void *write_frames(void *)
{
	{
		std::lock_guard<std::mutex> hold(capture.lock);
		writer.size = frame_bytes();
	}
	writer.fd = segment.fd;
	writer.front = writer.size ? frame_alloc(writer.size) : nullptr;
	writer.front_number = 0;
	writer.written = 0;
	writer.lent_fd = -1;
	writer.source = {writer.front, -1, 0, false};
	if (writer.size && !writer.front)
		return nullptr;
	const int fps = segment.fps;
	const double t0 = monotonic_seconds();
	int64_t next = 0;
	while (!segment.stop) {
		int64_t due = (int64_t)((monotonic_seconds() - t0) * fps);
		int64_t k = frame_to_write(due, next, fps);
		if (k < 0) {
			double wait = t0 + (double)next / fps - monotonic_seconds();
			if (wait > 0)
				g_usleep((gulong)(wait * 1e6));
			continue;
		}
		if (writer.size) {
			bool newer;
			{
				std::lock_guard<std::mutex> hold(capture.lock);
				newer = std::max(capture.frame_number, capture.direct_number) > writer.written;
			}
			if (newer && !drain_pipe())
				break;
			if (newer) {
				std::lock_guard<std::mutex> hold(capture.lock);
				take_newest();
			}
			if (!write_frame())
				break;
		}
		next = k + 1;
	}
	// The buffer may hold the newest picture: end_segment hands it back once
	// the encoder is done with its pages. A lent producer's buffer stays
	// kept until then too.
	segment.front = writer.front;
	segment.front_number = writer.front_number;
	segment.front_size = writer.size;
	if (writer.lent_fd >= 0)
		close(writer.lent_fd);
	writer.lent_fd = -1;
	return nullptr;
}

// Makes the encoder's pipe as large as an unprivileged process may: a frame
// then crosses it in a few rounds instead of one per 64 KiB.
static void widen_pipe(int fd)
{
	g_autofree char *text = nullptr;
	long size = 1 << 20;
	if (g_file_get_contents("/proc/sys/fs/pipe-max-size", &text, nullptr, nullptr))
		size = std::clamp(strtol(text, nullptr, 10), 1L << 16, 1L << 30);
	while (size > 1 << 16 && fcntl(fd, F_SETPIPE_SZ, (int)size) < 0)
		size /= 2; // over this user's pipe allowance
}

// The encoder child between fork and exec: async-signal-safe calls only.
[[noreturn]] static void run_encoder(int input, char *const argv[])
{
	if (input == 0)
		fcntl(0, F_SETFD, 0);
	else
		dup2(input, 0);
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null == 1)
		fcntl(1, F_SETFD, 0);
	else if (null >= 0)
		dup2(null, 1);
	struct sigaction fallback = {};
	fallback.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &fallback, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	execv(argv[0], argv);
	_exit(127);
}

// Waits for the encoder after its input was closed: SIGINT at the 11th
// poll, SIGKILL after 120 sleeps of 100 ms. 128 for a signal, else its status.
static int await_encoder(pid_t pid)
{
	int status = 0;
	for (int polls = 1;; polls++) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid)
			break;
		if (done < 0 && errno != EINTR)
			return 128;
		if (polls == 11)
			kill(pid, SIGINT);
		if (polls > 120) {
			kill(pid, SIGKILL);
			while (waitpid(pid, &status, 0) < 0)
				if (errno != EINTR)
					return 128;
			break;
		}
		g_usleep(100000);
	}
	return WIFSIGNALED(status) ? 128 : WEXITSTATUS(status);
}

void start_segment(const char *path, int fps)
{
	if (segment.pid != 0) {
		emit_error("busy", "A segment is already running.");
		return;
	}
	g_autofree char *content = nullptr;
	gsize length = 0;
	std::vector<std::string> strings;
	if (g_file_get_contents(path, &content, &length, nullptr))
		strings = split_arguments(content, length);
	if (strings.empty()) {
		emit_error("native", "The recording arguments could not be read.");
		return;
	}
	std::vector<char *> argv;
	for (std::string &s : strings)
		argv.push_back(s.data());
	argv.push_back(nullptr);

	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0) {
		emit_error("native", "No pipe for the recording.");
		return;
	}
	pid_t pid = fork();
	if (pid == 0)
		run_encoder(ends[0], argv.data());
	close(ends[0]);
	if (pid < 0) {
		close(ends[1]);
		emit_error("native", "FFmpeg could not start.");
		return;
	}
	// The writer polls, so a full pipe never holds it past a stop.
	fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
	widen_pipe(ends[1]);
	segment.stop = false;
	segment.fps = fps;
	segment.pid = pid;
	segment.fd = ends[1];
	if (pthread_create(&segment.thread, nullptr, write_frames, nullptr) != 0) {
		close(segment.fd);
		segment.fd = -1;
		await_encoder(pid);
		segment.pid = 0;
		emit_error("native", "FFmpeg could not start.");
		return;
	}
	emit("{\"state\":\"segment\"}");
}

int end_segment()
{
	if (segment.pid == 0)
		return -1;
	segment.stop = true;
	pthread_join(segment.thread, nullptr);
	close(segment.fd);
	segment.fd = -1;
	int code = await_encoder(segment.pid);
	segment.pid = 0;
	{
		// The newest picture may be in the writer's buffer: it becomes the
		// held frame again, so that the next segment starts from it.
		std::lock_guard<std::mutex> hold(capture.lock);
		capture.lent = nullptr; // the stream gives it back
		capture.lent_data = nullptr;
		capture.lent_spare = nullptr;
		if (segment.front && segment.front_number > capture.frame_number) {
			std::swap(segment.front, capture.frame);
			std::swap(segment.front_number, capture.frame_number);
		}
	}
	frame_free(segment.front, segment.front_size);
	segment.front = nullptr;
	segment.front_number = 0;
	return code;
}
