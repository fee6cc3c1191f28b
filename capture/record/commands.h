// The command lines of "record" on standard input.
#pragma once

#include <glib.h>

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

enum class read_status { command, nothing, end };

// A channel that reads the command lines on `fd` without blocking.
GIOChannel *open_commands(int fd);
// Reads the next line from `input` into `out`: `nothing` while no whole line
// is there, `end` at the end of input, on a read error, or at a line that is
// not UTF-8 (the lines before it are read as usual).
read_status read_command(GIOChannel *input, command *out);
