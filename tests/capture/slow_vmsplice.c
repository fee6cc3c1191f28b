/* Preloaded into glimsel-capture by the record tests: each vmsplice waits
 * GLIMSEL_TEST_VMSPLICE_MS milliseconds (default 20) before it runs, so that
 * the stream thread meets the writer in the middle of lending a mapping. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

ssize_t vmsplice(int fd, const struct iovec *iov, size_t count, unsigned int flags)
{
	ssize_t (*real)(int, const struct iovec *, size_t, unsigned int);
	void *symbol = dlsym(RTLD_NEXT, "vmsplice");
	*(void **)&real = symbol;
	const char *ms = getenv("GLIMSEL_TEST_VMSPLICE_MS");
	usleep((useconds_t)(ms ? atoi(ms) : 20) * 1000);
	return real(fd, iov, count, flags);
}
