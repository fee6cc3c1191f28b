/*
 * Splits a block at its zero bytes; "a", 0, 0, "b" gives three strings, the middle one empty.
 */
#include "capture/record/arguments.h"

std::vector<std::string> split_arguments(const char *content, size_t length)
{
	std::vector<std::string> strings;
	for (size_t at = 0; at < length;) {
		size_t end = at;
		while (end < length && content[end] != 0)
			end++;
		strings.emplace_back(content + at, end - at);
		at = end + 1;
	}
	return strings;
}
