// Output lines shared by the executables that answer with JSON state lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

#include "common/io.h"
#include "common/json.h"

namespace glimsel {

// One whole line on standard output, in one write where the stream allows.
inline void put_line(std::string_view line)
{
	std::fflush(stdout); // whatever went through stdio comes first
	std::string whole(line);
	whole += '\n';
	write_all(STDOUT_FILENO, whole.data(), whole.size());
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
