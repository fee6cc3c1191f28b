// Output lines shared by the executables that answer with JSON state lines.
#pragma once

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include <poll.h>
#include <unistd.h>

#include "common/json.h"

namespace glimsel {

// Writes all of `data` to `fd`. A stream that shares its file description
// with a non-blocking standard input (one socket for both) is waited for
// instead of losing what does not fit; false once the reader has gone.
inline bool write_all(int fd, const char *data, size_t size)
{
	while (size > 0) {
		ssize_t done = write(fd, data, size);
		if (done >= 0) {
			data += done;
			size -= static_cast<size_t>(done);
			continue;
		}
		if (errno == EINTR)
			continue;
		if (errno != EAGAIN && errno != EWOULDBLOCK)
			return false;
		struct pollfd p = {fd, POLLOUT, 0};
		if (poll(&p, 1, -1) < 0 && errno != EINTR)
			return false;
	}
	return true;
}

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
