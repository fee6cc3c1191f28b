// Fuzzes glimsel-web's command lines: the input is what the host writes on
// standard input. Lines are read as the program reads them and handled with
// no page open ("open" with a supported viewport would start WebKit: its
// fields are checked apart). Every reply must be exactly the one line the
// protocol gives for that command, its id the field's number.
#include "page.h"
#include "protocol.h"
#include "script.h"
#include "state.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int in_fd = -1;

// Base-10 with an optional sign after any white space, saturating; no digits
// read as 0.
int64_t reference_number(const std::string &text)
{
	size_t i = 0;
	while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
		i++;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		negative = text[i++] == '-';
	__int128 value = 0;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
		value = value * 10 + (text[i] - '0');
		if (value > (__int128)INT64_MAX + 1)
			value = (__int128)INT64_MAX + 1;
	}
	if (negative)
		value = -value;
	if (value > INT64_MAX)
		value = INT64_MAX;
	return static_cast<int64_t>(value);
}

// The line as split_fields sees it: up to its first NUL, without space, tab,
// line feed, form feed or carriage return at either end (a vertical tab stays).
std::string stripped(std::string_view line)
{
	std::string s(line.substr(0, std::min(line.size(), strnlen(line.data(), line.size()))));
	auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
	size_t b = 0, e = s.size();
	while (b < e && space(s[b]))
		b++;
	while (e > b && space(s[e - 1]))
		e--;
	return s.substr(b, e - b);
}

void check_fields(std::string_view line, const Fields &f)
{
	std::string joined;
	for (size_t i = 0; i < f.size(); i++)
		joined += (i ? " " : "") + f[i];
	if (f.size() > 6 || joined != stripped(line)) {
		g_autofree char *a = g_strescape(joined.c_str(), nullptr);
		g_autofree char *b = g_strescape(stripped(line).c_str(), nullptr);
		fprintf(stderr, "fields \"%s\", line \"%s\"\n", a, b);
		abort();
	}
	for (size_t i = 0; i + 1 < f.size(); i++)
		if (f[i].find(' ') != std::string::npos)
			abort();
}

std::string take_output()
{
	off_t size = lseek(web.out, 0, SEEK_CUR);
	std::string out(static_cast<size_t>(size), '\0');
	if (size > 0 && pread(web.out, out.data(), out.size(), 0) != size)
		abort();
	if (ftruncate(web.out, 0) != 0 || lseek(web.out, 0, SEEK_SET) != 0)
		abort();
	return out;
}

std::string error_reply(int64_t id, const char *message)
{
	return "{\"id\":" + std::to_string(id) + ",\"error\":\"" + message + "\"}\n";
}

// The one reply a command gets while no page is open; "" for none.
std::string expected_reply(const Fields &f)
{
	if (f.size() < 2)
		return "";
	int64_t id = reference_number(f[0]);
	const std::string &c = f[1];
	if (c == "open")
		return error_reply(id, "Choose a supported viewport.");
	if (c == "load" || c == "eval" || c == "frame" || c == "preview")
		return error_reply(id, "The capture browser is closed.");
	if (c == "close")
		return "{\"id\":" + std::to_string(id) + ",\"ok\":true}\n";
	return error_reply(id, "Unknown command.");
}

void check_text(const std::string &base64)
{
	std::string text = decode_text(base64);
	if (text.find('\0') != std::string::npos || text.size() > base64.size() / 4 * 3 + 3)
		abort();
	// The script sits whole in the body, a line break after it (so that a
	// closing comment cannot take the rest).
	std::string body = eval_body(text);
	if (body.find(text + "\n") == std::string::npos)
		abort();
}

void handle(std::string_view line)
{
	Fields f = split_fields(line);
	check_fields(line, f);
	for (size_t i = 2; i < f.size(); i++)
		check_text(f[i]);
	for (const std::string &field : f)
		if (parse_number(field) != reference_number(field))
			abort();
	bool opens = f.size() >= 4 && f[1] == "open" &&
		     viewport_supported(parse_number(f[2]), parse_number(f[3]));
	if (opens) {
		int64_t w = reference_number(f[2]), h = reference_number(f[3]);
		if (w < 320 || w > 2560 || h < 400 || h > 1600 || w * h > 3000000)
			abort();
		return;
	}
	handle_line(line);
	std::string got = take_output();
	if (got != expected_reply(f)) {
		fprintf(stderr, "reply %s, expected %s\n", got.c_str(), expected_reply(f).c_str());
		abort();
	}
	web.ended = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (web.out < 0) {
		web.out = memfd_create("replies", MFD_CLOEXEC);
		in_fd = memfd_create("commands", MFD_CLOEXEC);
		if (web.out < 0 || in_fd < 0)
			abort();
	}
	if (ftruncate(in_fd, 0) != 0 || (size && pwrite(in_fd, data, size, 0) != ssize_t(size)) ||
	    lseek(in_fd, 0, SEEK_SET) != 0)
		abort();
	// As the program reads its standard input.
	GIOChannel *input = g_io_channel_unix_new(in_fd);
	g_io_channel_set_encoding(input, nullptr, nullptr);
	for (;;) {
		g_autofree char *line = nullptr;
		gsize length = 0, end = 0;
		if (g_io_channel_read_line(input, &line, &length, &end, nullptr) != G_IO_STATUS_NORMAL)
			break;
		handle(std::string_view(line, end));
	}
	g_io_channel_unref(input);
	return 0;
}
