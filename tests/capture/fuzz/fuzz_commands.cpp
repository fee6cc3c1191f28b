// Fuzzes the command lines of "record". The input is taken twice: as one
// line, and as what the host writes on standard input, read through a pipe
// with the helper's own reading code. Both must give what a plain model of
// the rules gives, and the reading must come to an end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/record/commands.h"

namespace {

void require(bool ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "fuzz_commands: %s\n", what);
		abort();
	}
}

command model(const std::string &line)
{
	const char *space = " \t\n\r\v\f";
	size_t first = line.find_first_not_of(space);
	if (first == std::string::npos)
		return {command_kind::none, {}};
	std::string text = line.substr(first, line.find_last_not_of(space) - first + 1);
	if (text == "end")
		return {command_kind::end, {}};
	if (text == "quit")
		return {command_kind::quit, {}};
	if (text.rfind("segment ", 0) == 0 && text.size() > 8)
		return {command_kind::segment, text.substr(8)};
	return {command_kind::none, {}};
}

void check_line(const uint8_t *data, size_t size)
{
	std::string line(reinterpret_cast<const char *>(data), size);
	line = line.substr(0, line.find('\0')); // read as a C string
	command got = parse_command(line.c_str());
	command want = model(line);
	require(got.kind == want.kind, "the command differs from the model");
	require(got.path == want.path, "the path differs from the model");
}

// The commands of a whole input. A line ends with (and keeps) "\n", "\r\n",
// "\r", a zero byte or U+2029, the last one may lack its end; a line that is
// not UTF-8 (a zero byte included) ends the input.
std::vector<command> model_stream(const std::string &text)
{
	std::vector<command> commands;
	for (size_t at = 0; at < text.size();) {
		size_t end = std::min(text.find_first_of(std::string("\r\n\0", 3), at), text.find("\xe2\x80\xa9", at));
		size_t next = end == std::string::npos ? text.size()
			      : text.compare(end, 2, "\r\n") == 0 ? end + 2
			      : text[end] == '\xe2' ? end + 3 : end + 1;
		std::string line = text.substr(at, next - at);
		if (!g_utf8_validate(line.data(), (gssize)line.size(), nullptr))
			break;
		commands.push_back(model(line));
		at = next;
	}
	return commands;
}

void check_stream(const uint8_t *data, size_t size)
{
	int ends[2];
	require(pipe2(ends, O_CLOEXEC) == 0, "no pipe");
	for (size_t done = 0; done < size;) {
		ssize_t n = write(ends[1], data + done, size - done);
		require(n > 0, "the pipe took no bytes");
		done += (size_t)n;
	}
	close(ends[1]);
	GIOChannel *input = open_commands(ends[0]);
	std::vector<command> got;
	for (int idle = 0;;) {
		command c = {command_kind::none, {}};
		read_status status = read_command(input, &c);
		if (status == read_status::end)
			break;
		if (status == read_status::nothing) {
			// All bytes are in the pipe and its end is closed: waiting is a hang.
			require(++idle < 1000, "no end of input");
			continue;
		}
		require(got.size() < size, "more lines than bytes");
		got.push_back(c);
	}
	g_io_channel_unref(input);
	close(ends[0]);
	std::vector<command> want = model_stream(std::string(reinterpret_cast<const char *>(data), size));
	require(got.size() == want.size(), "the number of commands differs from the model");
	for (size_t i = 0; i < got.size(); i++)
		require(got[i].kind == want[i].kind && got[i].path == want[i].path,
			"a command differs from the model");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 65536) // more would not fit the pipe at once
		return -1;
	check_line(data, size);
	check_stream(data, size);
	return 0;
}
