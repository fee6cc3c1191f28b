/*
 * Connects to the socket path in argv[2], writes argv[3] plus a newline, and returns 2 for too few
 * arguments, 1 when socket, connect or write fails, else 0.
 */
#include "capture/send.h"

#include "common/io.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int run_send(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 1;
	sockaddr_un address;
	memset(&address, 0, sizeof address);
	address.sun_family = AF_UNIX;
	// Copies at most one byte less than the array holds, so the zeroed last byte still ends the
	// path.
	memcpy(address.sun_path, argv[2], strnlen(argv[2], sizeof address.sun_path - 1));
	if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		close(fd);
		return 1;
	}
	std::string line = std::string(argv[3]) + "\n";
	bool sent = glimsel::write_all(fd, line.data(), line.size());
	close(fd);
	return sent ? 0 : 1;
}
