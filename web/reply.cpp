// Reply and event lines, and whole writes on the protocol stream.
#include "reply.h"

#include "common/io.h"
#include "common/json.h"
#include "state.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Memory lent to the stream, given back once the host has read up to `end`.
struct Lent {
	uint64_t end;
	void (*release)(void *);
	void *data;
};

// The protocol stream as this file last found it. A pipe is widened once and
// takes frames as lent pages; other streams get copies.
struct Stream {
	int fd = -1;
	dev_t dev = 0;
	ino_t ino = 0;
	bool pipe = false;
	size_t capacity = 0;     // of the pipe
	uint64_t written = 0;    // bytes handed to it
	std::deque<Lent> lent;   // oldest first
	guint check = 0;         // gives lent memory back while the host reads
};

Stream stream;

// No frame is larger than 48000000 bytes: a wider pipe would buy nothing.
constexpr long widest_pipe = 64L << 20;
constexpr int widest_socket_queue = 4 << 20;
// Smaller pieces are not worth a thread that faults them in.
constexpr size_t fault_in_above = 1 << 20;
constexpr guint lent_check_ms = 250;

} // namespace

// Nothing is escaped here, so json must already be a complete JSON value: 7, "ok" and "true" give
// {"id":7,"ok":true}.
std::string reply_line(int64_t id, std::string_view member, std::string_view json)
{
	std::string line = "{\"id\":" + std::to_string(id) + ",\"";
	line += member;
	line += "\":";
	line += json;
	line += "}\n";
	return line;
}

static void write_reply(int64_t id, std::string_view member, std::string_view json)
{
	std::string line = reply_line(id, member, json);
	write_out(line.data(), line.size());
}

void reply_ok(int64_t id)
{
	write_reply(id, "ok", "true");
}

void reply_error(int64_t id, std::string_view message)
{
	// on_failed may pass an empty text on through finish_load.
	if (message.empty())
		message = "The website renderer failed.";
	std::string json = "\"";
	glimsel::json_escape_to(json, message);
	json += '"';
	write_reply(id, "error", json);
}

void reply_value(int64_t id, std::string_view json)
{
	write_reply(id, "value", json);
}

void emit_event(const char *name)
{
	std::string line = "{\"event\":\"";
	line += name;
	line += "\"}\n";
	write_out(line.data(), line.size());
}

// Makes the pipe as large as this user may (never smaller than it is): a
// frame then crosses in a few rounds instead of one per 64 KiB.
static size_t widen_pipe(int fd)
{
	long size = 1L << 20;
	g_autofree char *text = nullptr;
	if (g_file_get_contents("/proc/sys/fs/pipe-max-size", &text, nullptr, nullptr))
		size = std::clamp(strtol(text, nullptr, 10), 1L << 16, widest_pipe);
	long now = fcntl(fd, F_GETPIPE_SZ);
	while (size > now && fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size)) < 0)
		size /= 2;  // over this user's allowance of pipe memory
	return static_cast<size_t>(std::max(fcntl(fd, F_GETPIPE_SZ), 0));
}

static void return_all()
{
	while (!stream.lent.empty()) {
		Lent l = stream.lent.front();
		stream.lent.pop_front();
		l.release(l.data);
	}
}

// Notices a new protocol stream (only tests change it) and sets it up.
static void find_stream()
{
	struct stat st;
	if (fstat(web.out, &st) != 0)
		st = {};
	if (stream.fd == web.out && stream.dev == st.st_dev && stream.ino == st.st_ino)
		return;
	return_all();
	stream.fd = web.out;
	stream.dev = st.st_dev;
	stream.ino = st.st_ino;
	stream.written = 0;
	stream.pipe = S_ISFIFO(st.st_mode);
	if (stream.pipe)
		stream.capacity = widen_pipe(web.out);
	// A socket may queue more than its default too, as far as the system
	// lets it (net.core.wmem_max): the host then reads a frame without
	// waiting for the program at every 200 KiB.
	if (S_ISSOCK(st.st_mode))
		setsockopt(web.out, SOL_SOCKET, SO_SNDBUF, &widest_socket_queue, sizeof widest_socket_queue);
}

bool return_lent()
{
	if (stream.lent.empty())
		return false;
	// Bytes still in the pipe are the last ones written. Any that someone
	// else wrote only make this count smaller, never larger. Copies (end 0)
	// go back whatever the stream tells.
	int pending = 0;
	uint64_t read = 0;
	if (ioctl(stream.fd, FIONREAD, &pending) == 0)
		read = stream.written - std::min(stream.written, static_cast<uint64_t>(std::max(pending, 0)));
	while (!stream.lent.empty() && stream.lent.front().end <= read) {
		Lent l = stream.lent.front();
		stream.lent.pop_front();
		l.release(l.data);
	}
	return !stream.lent.empty();
}

static gboolean on_lent_check(gpointer)
{
	if (return_lent())
		return G_SOURCE_CONTINUE;
	stream.check = 0;
	return G_SOURCE_REMOVE;
}

// The stream may share its file description with standard input, which is
// non-blocking: wait until it takes more instead of dropping bytes.
static bool wait_writable()
{
	struct pollfd p = {web.out, POLLOUT, 0};
	// Waits without a time limit, and the main loop stands still meanwhile.
	while (poll(&p, 1, -1) < 0) {
		if (errno != EINTR)
			return false;
	}
	return true;  // the next write tells whether the host is still there
}

static bool lost_host()
{
	// Reads errno from the failed call, so nothing that could change it may run in between.
	if (!web.ended)
		g_printerr("glimsel-web: the protocol stream is closed (%s); ending.\n", g_strerror(errno));
	end_program();
	return false;
}

// Hands the parts over whole, as pages lent to the pipe when `lend` (the
// caller keeps them unchanged until the host has read them) or as copies.
// `lent` tells whether any page was lent.
static bool put(struct iovec *parts, size_t count, bool lend, bool *lent)
{
	while (count > 0) {
		int n = count > IOV_MAX ? IOV_MAX : static_cast<int>(count);
		ssize_t done = lend ? vmsplice(web.out, parts, static_cast<unsigned long>(n), SPLICE_F_NONBLOCK)
		                    : writev(web.out, parts, n);
		if (done < 0) {
			if (errno == EINTR)
				continue;
			if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable())
				continue;
			if (lend && (errno == EINVAL || errno == ENOSYS || errno == EBADF)) {
				lend = stream.pipe = false;  // it takes copies only
				continue;
			}
			return lost_host();
		}
		stream.written += static_cast<uint64_t>(done);
		if (lend && done > 0)
			*lent = true;
		glimsel::skip_written(parts, count, static_cast<size_t>(done));
	}
	return true;
}

// Fills in the page tables of the parts: lending them then takes no page
// faults while holding the pipe, which the host's reads wait for.
static void fault_in(std::vector<struct iovec> parts)
{
	static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
	for (const struct iovec &part : parts) {
		uintptr_t from = reinterpret_cast<uintptr_t>(part.iov_base);
		uintptr_t start = from & ~(page - 1);
		madvise(reinterpret_cast<void *>(start), from + part.iov_len - start, MADV_POPULATE_READ);
	}
}

bool lend_out_vector(struct iovec *parts, size_t count, void (*release)(void *), void *data)
{
	if (web.out < 0) {
		release(data);
		return false;
	}
	find_stream();
	// Memory that has just been mapped (a fresh snapshot) would be faulted
	// in page by page while it is lent or copied, each time in the way of
	// the host's reads; for more than a pipe holds, a thread does that
	// meanwhile, a millisecond or two sooner (four on a socket).
	size_t size = 0;
	for (size_t i = 0; i < count; i++)
		size += parts[i].iov_len;
	std::thread faults;
	try {
		if (size > std::max(stream.capacity, fault_in_above))
			faults = std::thread(fault_in, std::vector<struct iovec>(parts, parts + count));
	} catch (const std::exception &) {
		// no thread to spare: the pages are faulted in as they go
	}
	bool lent = false;
	bool ok = put(parts, count, stream.pipe, &lent);
	if (faults.joinable())
		faults.join();
	// Given back later even when copied: unmapping a fresh snapshot costs a
	// millisecond or two, better spent while the next one is painted.
	stream.lent.push_back({lent ? stream.written : 0, release, data});
	if (!stream.check)
		stream.check = g_timeout_add(lent_check_ms, on_lent_check, nullptr);
	// What the host has not read by the end goes back then.
	static bool at_end = atexit(return_all) == 0;
	(void)at_end;
	return ok;
}

bool write_out_vector(struct iovec *parts, size_t count)
{
	if (web.out < 0)
		return false;
	find_stream();
	bool lent = false;
	return put(parts, count, false, &lent);
}

bool write_out(const char *data, size_t size)
{
	struct iovec part = {const_cast<char *>(data), size};
	return write_out_vector(&part, 1);
}
