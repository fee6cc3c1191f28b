// Standard input and output of a fuzzed model program, both memory files, and
// a private empty folder as the working directory: the request lines name
// files there only (the target turns '/' into '_').
#pragma once

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz_io {

inline int in_fd = -1, out_fd = -1;
inline char folder[] = "/dev/shm/glimsel-models-fuzz.XXXXXX";

inline void clear_folder();

inline void start()
{
	if (in_fd >= 0)
		return;
	in_fd = memfd_create("stdin", 0);
	out_fd = memfd_create("stdout", 0);
	if (!mkdtemp(folder) || chdir(folder) != 0 || in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) != 0 ||
	    dup2(out_fd, 1) != 1)
		abort();
	atexit([] {
		clear_folder();
		rmdir(folder);
	});
}

// Makes `lines` the whole of standard input, read from its start.
inline void set_input(const char *lines, size_t size)
{
	if (ftruncate(in_fd, 0) != 0 || (size && pwrite(in_fd, lines, size, 0) != ssize_t(size)))
		abort();
	clearerr(stdin);
	if (fseek(stdin, 0, SEEK_SET) != 0)
		abort();
}

// What was written on standard output since the last call.
inline std::string take_output()
{
	fflush(stdout);
	off_t size = lseek(out_fd, 0, SEEK_CUR);
	std::string out(static_cast<size_t>(size), '\0');
	if (size > 0 && pread(out_fd, out.data(), out.size(), 0) != size)
		abort();
	if (ftruncate(out_fd, 0) != 0 || lseek(out_fd, 0, SEEK_SET) != 0)
		abort();
	return out;
}

inline void write_file(const char *name, const std::string &bytes)
{
	FILE *f = fopen(name, "wb");
	if (!f || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
		abort();
}

// The file's bytes; false when there is none.
inline bool read_file(const char *name, std::string &bytes)
{
	FILE *f = fopen(name, "rb");
	if (!f)
		return false;
	bytes.clear();
	char buf[65536];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
		bytes.append(buf, n);
	fclose(f);
	return true;
}

// Removes every file the requests made.
inline void clear_folder()
{
	DIR *d = opendir(".");
	if (!d)
		abort();
	while (dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			unlink(e->d_name);
	closedir(d);
}

} // namespace fuzz_io
