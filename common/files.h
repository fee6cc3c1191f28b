// File helpers shared by the executables that store pictures.
#pragma once

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>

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

// A new file beside `path` (".BASE.XXXXXX" in its folder, mode 0600), to be
// renamed over it once written whole, so that a failed write leaves an
// earlier file whole and no partial one. Its name goes to *tmp (the caller's
// to free, set even on failure); -1 with errno set when none can be made.
inline int open_beside(const char *path, int flags, char **tmp)
{
	char *dir = g_path_get_dirname(path);
	char *base = g_path_get_basename(path);
	*tmp = g_strdup_printf("%s/.%s.XXXXXX", dir, base);
	g_free(dir);
	g_free(base);
	return g_mkstemp_full(*tmp, flags, 0600);
}

// True for a failure to make the file beside that writing in place would
// not mend (a full disk would only cut the earlier file short).
inline bool disk_full(int err)
{
	return err == ENOSPC || err == EDQUOT;
}

} // namespace glimsel
