// Output lines shared by the executables that answer with JSON state lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/json.h"

namespace glimsel {

// One whole line on standard output, flushed at once.
inline void put_line(std::string_view line)
{
	std::fwrite(line.data(), 1, line.size(), stdout);
	std::fputc('\n', stdout);
	std::fflush(stdout);
}

// {"state":"error","code":CODE,"error":MESSAGE} with the message escaped.
inline std::string error_line(const char *code, std::string_view message)
{
	std::string line = "{\"state\":\"error\",\"code\":\"";
	line += code;
	line += "\",\"error\":\"";
	json_escape_to(line, message);
	line += "\"}";
	return line;
}

} // namespace glimsel
