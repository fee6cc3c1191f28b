// Small file-system helpers for the tests: a temporary directory that
// removes itself, whole-file writes and reads, sorted listings.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

struct TempDir {
	std::string path;
	TempDir()
	{
		// A writable array, because mkdtemp puts the final name in place of the X's.
		char tmpl[] = "/tmp/glimsel-archive-XXXXXX";
		char *p = mkdtemp(tmpl);
		EXPECT_NE(p, nullptr);
		path = p ? p : "/nonexistent";
	}
	~TempDir()
	{
		// FTW_DEPTH visits the contents before their directory, as remove() takes only empty
		// directories. FTW_PHYS removes symbolic links themselves and does not follow them out of
		// the tree.
		nftw(
			path.c_str(),
			[](const char *f, const struct stat *, int, struct FTW *) { return ::remove(f); }, 16,
			FTW_DEPTH | FTW_PHYS);
	}
};

inline void makeParents(const std::string &file)
{
	// Starting at 1 skips a leading slash. "/a/b/c" makes /a and /a/b; a directory that already
	// exists makes mkdir fail, which does no harm here.
	for (size_t i = 1; i < file.size(); i++)
		if (file[i] == '/')
			mkdir(file.substr(0, i).c_str(), 0777);
}

inline void writeFile(const std::string &file, const std::string &content)
{
	makeParents(file);
	std::ofstream out(file, std::ios::binary | std::ios::trunc);
	out << content;
	ASSERT_TRUE(out.good()) << file;
}

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::string &file)
{
	std::ifstream in(file, std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

// Sorted, because readdir promises no order. A directory that cannot be opened gives an empty
// list.
inline std::vector<std::string> listDir(const std::string &dir)
{
	std::vector<std::string> names;
	if (DIR *d = opendir(dir.c_str())) {
		while (struct dirent *de = readdir(d))
			if (std::string(de->d_name) != "." && std::string(de->d_name) != "..")
				names.push_back(de->d_name);
		closedir(d);
	}
	std::sort(names.begin(), names.end());
	return names;
}
