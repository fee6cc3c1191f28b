// glimsel-capture: screenshots and screen recordings through the desktop
// portal, mouse clicks on an X11 desktop, and one line of text delivered to
// a local socket. This file only dispatches the command word.
#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "capture/clicks.h"
#include "capture/output.h"
#include "capture/record/record.h"
#include "capture/screenshot.h"
#include "capture/send.h"

// A standard descriptor that is not open gets /dev/null, so that no socket
// or pipe opened later takes its number and is read as commands.
static void fill_standard_descriptors()
{
	for (int fd = 0; fd < 3; fd++) {
		if (fcntl(fd, F_GETFD) != -1)
			continue;
		int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (null >= 0 && null != fd) {
			dup2(null, fd);
			close(null);
		}
	}
}

int main(int argc, char **argv)
{
	fill_standard_descriptors();
	signal(SIGPIPE, SIG_IGN);
	// Inherited as ignored, it would reap the encoder before "end" could.
	signal(SIGCHLD, SIG_DFL);
	if (argc < 2) {
		fputs("usage: glimsel-capture screenshot|record|clicks|send ...\n", stderr);
		return 2;
	}
	const char *command = argv[1];
	if (strcmp(command, "send") == 0)
		return run_send(argc, argv);
	if (strcmp(command, "clicks") == 0)
		return run_clicks();

	if (!open_bus()) {
		emit_error("unsupported", "No desktop session bus.");
		return 2;
	}

	if (strcmp(command, "screenshot") == 0)
		return run_screenshot(argc, argv);
	if (strcmp(command, "record") == 0)
		return run_record(argc, argv);
	fprintf(stderr, "unknown command %s\n", command);
	return 2;
}
