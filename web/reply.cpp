// Reply and event lines, and whole writes on the protocol stream.
#include "reply.h"

#include "common/json.h"
#include "state.h"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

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

// Uses up the array: bases and lengths move on as bytes go out, so a caller cannot send the same
// parts again.
bool write_out_vector(struct iovec *parts, size_t count)
{
	if (web.out < 0)
		return false;
	while (count > 0) {
		// writev refuses more than IOV_MAX parts, and a frame has one for each row plus its line.
		int n = count > IOV_MAX ? IOV_MAX : static_cast<int>(count);
		ssize_t done = writev(web.out, parts, n);
		if (done < 0) {
			if (errno == EINTR)
				continue;
			if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable())
				continue;
			return lost_host();
		}
		auto left = static_cast<size_t>(done);
		// Skips the parts that went out whole, then trims the one cut short. With parts of 30 and
		// 100 bytes and 50 written, the first is dropped and the second goes on from byte 20 with
		// 80 left.
		while (count > 0 && left >= parts->iov_len) {
			left -= parts->iov_len;
			parts++;
			count--;
		}
		if (count > 0) {
			parts->iov_base = static_cast<char *>(parts->iov_base) + left;
			parts->iov_len -= left;
		}
	}
	return true;
}

bool write_out(const char *data, size_t size)
{
	struct iovec part = {const_cast<char *>(data), size};
	return write_out_vector(&part, 1);
}
