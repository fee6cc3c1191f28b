// The command lines of "record" on standard input.
#pragma once

#include <string>

enum class command_kind { none, segment, end, quit };

struct command {
	command_kind kind;
	std::string path; // the argument file of "segment"
};

// Reads one line as read from the input (its line end included): trimmed of
// ASCII white space at both ends, "segment " and a path, "end" or "quit";
// anything else is `none`.
command parse_command(const char *line);
