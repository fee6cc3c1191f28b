#include "capture/record/commands.h"

#include <cstring>

static bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

command parse_command(const char *line)
{
	size_t start = 0, end = strlen(line);
	while (start < end && is_space(line[start]))
		start++;
	while (end > start && is_space(line[end - 1]))
		end--;
	std::string text(line + start, end - start);
	if (text.size() > 8 && text.compare(0, 8, "segment ") == 0)
		return {command_kind::segment, text.substr(8)};
	if (text == "end")
		return {command_kind::end, {}};
	if (text == "quit")
		return {command_kind::quit, {}};
	return {command_kind::none, {}};
}

GIOChannel *open_commands(int fd)
{
	GIOChannel *input = g_io_channel_unix_new(fd);
	// Checked line by line: the channel's own check would drop the whole
	// chunk it read, good lines before a bad one included.
	g_io_channel_set_encoding(input, nullptr, nullptr);
	// A line that has not ended yet must not hold up the main loop.
	g_io_channel_set_flags(input, G_IO_FLAG_NONBLOCK, nullptr);
	return input;
}

read_status read_command(GIOChannel *input, command *out)
{
	g_autofree char *line = nullptr;
	gsize length = 0;
	GIOStatus status = g_io_channel_read_line(input, &line, &length, nullptr, nullptr);
	if (status == G_IO_STATUS_ERROR || status == G_IO_STATUS_EOF)
		return read_status::end;
	if (!line)
		return read_status::nothing;
	if (!g_utf8_validate(line, (gssize)length, nullptr))
		return read_status::end;
	*out = parse_command(line);
	return read_status::command;
}
