// The walk: every regular file below the source directory, depth first.
#include "walk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

Error walkDirectory(WalkContext &ctx, int dir, Buf &prefix)
{
	DIR *d = fdopendir(dir);
	if (!d) {
		Error err = errorFromErrno(errno);
		close(dir);
		return err;
	}
	Error err = Error::None;
	size_t keep = prefix.len;
	for (;;) {
		errno = 0;
		struct dirent *de = readdir(d);
		if (!de) {
			if (errno)
				err = errorFromErrno(errno);
			break;
		}
		const char *name = de->d_name;
		if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
			continue;
		unsigned char type = de->d_type;
		struct stat st;
		bool have_stat = false;
		if (type == DT_UNKNOWN) {
			// Some file systems leave the type out: ask for it without
			// following a link, so a link is still skipped.
			if (fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
				err = errorFromErrno(errno);
				break;
			}
			type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
			have_stat = true;
		}
		if (type != DT_DIR && type != DT_REG)
			continue;
		prefix.len = keep;
		if ((keep && !bufPut(prefix, '/')) || !bufPuts(prefix, name) || !bufPut(prefix, 0)) {
			err = Error::OutOfMemory;
			break;
		}
		prefix.len--; // the NUL stays behind the text for the calls below
		if (type == DT_DIR) {
			int sub = openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
			err = sub < 0 ? errorFromErrno(errno) : walkDirectory(ctx, sub, prefix);
			if (err != Error::None)
				break;
			continue;
		}
		if (!have_stat && fstatat(::dirfd(d), name, &st, 0) != 0) {
			err = errorFromErrno(errno);
			break;
		}
		FileToWrite f{ctx.paths.len, uint32_t(prefix.len), false, uint64_t(st.st_size)};
		if (prefix.len > UINT32_MAX || !bufAppend(ctx.paths, prefix.data, prefix.len + 1)) {
			err = Error::OutOfMemory;
			break;
		}
		f.should_unpack = shouldUnpack(ctx.paths.data + f.relative_path, *ctx.unpack_patterns);
		if (!vecPush(ctx.entries, f)) {
			err = Error::OutOfMemory;
			break;
		}
	}
	prefix.len = keep;
	closedir(d);
	return err;
}
