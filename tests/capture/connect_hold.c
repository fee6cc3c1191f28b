/* Preloaded into glimsel-capture by the send tests: after a connect that
 * succeeded, waits (up to 5 s) until the file named by GLIMSEL_TEST_HOLD
 * exists, so that a test can close the peer before the line is written. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int connect(int fd, const struct sockaddr *address, socklen_t length)
{
	int (*real)(int, const struct sockaddr *, socklen_t);
	void *symbol = dlsym(RTLD_NEXT, "connect");
	*(void **)&real = symbol;
	int result = real(fd, address, length);
	const char *hold = getenv("GLIMSEL_TEST_HOLD");
	for (int i = 0; result == 0 && hold && i < 500 && access(hold, F_OK) != 0; i++)
		usleep(10000);
	return result;
}
