// Line reading, fields, replies and the protocol stream.
#include "protocol.h"

#include "common/json.h"
#include "page.h"
#include "snapshot.h"
#include "state.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

Fields split_fields(std::string_view line)
{
	g_autofree char *text = g_strndup(line.data(), line.size());
	g_strstrip(text);
	Fields fields;
	if (!*text)
		return fields;
	g_auto(GStrv) parts = g_strsplit(text, " ", 6);
	for (char **p = parts; *p; p++)
		fields.emplace_back(*p);
	return fields;
}

int64_t parse_number(const std::string &text)
{
	long long n = std::strtoll(text.c_str(), nullptr, 10);
	return static_cast<int64_t>(n);
}

std::string decode_text(const std::string &base64)
{
	gsize size = 0;
	g_autofree guchar *bytes = g_base64_decode(base64.c_str(), &size);
	if (!bytes)
		return {};
	auto *start = reinterpret_cast<const char *>(bytes);
	return std::string(start, strnlen(start, size));
}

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
	while (poll(&p, 1, -1) < 0) {
		if (errno != EINTR)
			return false;
	}
	return true;  // the next write tells whether the host is still there
}

static bool lost_host()
{
	if (!web.ended)
		g_printerr("glimsel-web: the protocol stream is closed (%s); ending.\n", g_strerror(errno));
	end_program();
	return false;
}

bool write_out_vector(struct iovec *parts, size_t count)
{
	if (web.out < 0)
		return false;
	while (count > 0) {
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

void handle_line(std::string_view line)
{
	Fields f = split_fields(line);
	if (f.size() < 2)
		return;
	int64_t id = parse_number(f[0]);
	const std::string &command = f[1];
	if (command == "open")
		open_page(id, f);
	else if (command == "load")
		load_page(id, f.size() > 2 ? decode_text(f[2]) : std::string());
	else if (command == "eval")
		eval_script(id, f.size() > 2 ? decode_text(f[2]) : std::string("null"));
	else if (command == "frame")
		snapshot(id, false);
	else if (command == "preview")
		snapshot(id, true);
	else if (command == "close") {
		reply_ok(id);
		end_program();
	} else
		reply_error(id, "Unknown command.");
}

gboolean on_input(GIOChannel *channel, GIOCondition, gpointer)
{
	while (!web.ended) {
		g_autofree char *line = nullptr;
		gsize size = 0, end = 0;
		g_autoptr(GError) error = nullptr;
		GIOStatus status = g_io_channel_read_line(channel, &line, &size, &end, &error);
		if (status == G_IO_STATUS_AGAIN)
			return TRUE;
		if (status != G_IO_STATUS_NORMAL) {
			if (error)
				g_printerr("glimsel-web: cannot read commands: %s\n", error->message);
			break;
		}
		handle_line(std::string_view(line, end));
	}
	end_program();
	return FALSE;
}
