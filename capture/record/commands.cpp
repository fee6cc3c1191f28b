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
