// Command-line option lookup shared by the executables.
#pragma once

#include <cstring>

namespace glimsel {

// Value of option `name`: the argument after the first argument equal to
// `name`, scanning from the one after the command word. Values are scanned
// like names, and the last argument never matches. `fallback` otherwise.
inline const char *arg(int argc, char **argv, const char *name, const char *fallback)
{
	for (int i = 2; i + 1 < argc; i++) {
		if (std::strcmp(argv[i], name) == 0)
			return argv[i + 1];
	}
	return fallback;
}

} // namespace glimsel
