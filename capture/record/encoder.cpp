#include "capture/record/encoder.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

// Makes the encoder's pipe as large as an unprivileged process may: a frame
// then crosses it in a few rounds instead of one per 64 KiB.
static void widen_pipe(int fd)
{
	g_autofree char *text = nullptr;
	long size = 1 << 20;
	if (g_file_get_contents("/proc/sys/fs/pipe-max-size", &text, nullptr, nullptr))
		size = std::clamp(strtol(text, nullptr, 10), 1L << 16, 1L << 30);
	while (size > 1 << 16 && fcntl(fd, F_SETPIPE_SZ, (int)size) < 0)
		size /= 2; // over this user's pipe allowance
}

// The encoder child between fork and exec: async-signal-safe calls only.
[[noreturn]] static void run_encoder(int input, char *const argv[])
{
	if (input == 0)
		fcntl(0, F_SETFD, 0);
	else
		dup2(input, 0);
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (null == 1)
		fcntl(1, F_SETFD, 0);
	else if (null >= 0)
		dup2(null, 1);
	struct sigaction fallback = {};
	fallback.sa_handler = SIG_DFL;
	sigaction(SIGPIPE, &fallback, nullptr);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	execv(argv[0], argv);
	_exit(127);
}

const char *start_encoder(char *const argv[], pid_t *pid, int *input)
{
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0)
		return "No pipe for the recording.";
	pid_t child = fork();
	if (child == 0)
		run_encoder(ends[0], argv);
	close(ends[0]);
	if (child < 0) {
		close(ends[1]);
		return "FFmpeg could not start.";
	}
	// The writer polls, so a full pipe never holds it past a stop.
	fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) | O_NONBLOCK);
	widen_pipe(ends[1]);
	*pid = child;
	*input = ends[1];
	return nullptr;
}

encoder_step step_after(int polls)
{
	if (polls == 11)
		return encoder_step::interrupt;
	return polls > 120 ? encoder_step::kill : encoder_step::wait;
}

int await_encoder(pid_t pid)
{
	int status = 0;
	for (int polls = 1;; polls++) {
		pid_t done = waitpid(pid, &status, WNOHANG);
		if (done == pid)
			break;
		if (done < 0 && errno != EINTR)
			return 128;
		encoder_step step = step_after(polls);
		if (step == encoder_step::interrupt)
			kill(pid, SIGINT);
		if (step == encoder_step::kill) {
			kill(pid, SIGKILL);
			while (waitpid(pid, &status, 0) < 0)
				if (errno != EINTR)
					return 128;
			break;
		}
		g_usleep(100000);
	}
	return WIFSIGNALED(status) ? 128 : WEXITSTATUS(status);
}
