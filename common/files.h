// File helpers shared by the executables that store pictures.
#pragma once

#include <sys/stat.h>

namespace glimsel {

// Mode for a file that replaces `path`: that of the regular file there now,
// else the mode a new file gets (0666 less the umask).
inline mode_t replacement_mode(const char *path)
{
	struct stat st;
	if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
		return st.st_mode & 07777;
	mode_t mask = umask(0);
	umask(mask);
	return 0666 & ~mask;
}

} // namespace glimsel
