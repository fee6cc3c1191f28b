/* Preloaded by the tests: directory listings report no entry types, as on
 * file systems that do not fill them in. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>

struct dirent *readdir(DIR *dir)
{
	static struct dirent *(*next)(DIR *);
	if (!next)
		*(void **)&next = dlsym(RTLD_NEXT, "readdir");
	struct dirent *de = next(dir);
	if (de)
		de->d_type = DT_UNKNOWN;
	return de;
}

struct dirent64 *readdir64(DIR *dir)
{
	static struct dirent64 *(*next)(DIR *);
	if (!next)
		*(void **)&next = dlsym(RTLD_NEXT, "readdir64");
	struct dirent64 *de = next(dir);
	if (de)
		de->d_type = DT_UNKNOWN;
	return de;
}
