// Preloaded into glimsel-picker: every file declares 16 x 16 when its size is
// read, as a file that changes before it is decoded would.
#define _GNU_SOURCE
#include <dlfcn.h>

void *gdk_pixbuf_get_file_info(const char *filename, int *width, int *height)
{
	void *(*real)(const char *, int *, int *) =
		(void *(*)(const char *, int *, int *))dlsym(RTLD_NEXT, "gdk_pixbuf_get_file_info");
	void *format = real(filename, width, height);
	if (format && width)
		*width = 16;
	if (format && height)
		*height = 16;
	return format;
}
