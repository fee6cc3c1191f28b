#include "capture/record/segments.h"

#include <glib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/output.h"
#include "capture/record/arguments.h"
#include "capture/record/encoder.h"
#include "capture/record/frames.h"
#include "capture/record/writer.h"

// The running segment; pid 0 when none runs (main thread only, but for
// `stop`, which the writer polls).
static struct {
	pid_t pid;
	int fd;                 // write end of the encoder's input, or -1
	pthread_t thread;
	std::atomic<bool> stop; // asks the writer to end
	int fps;
} segment = {0, -1, {}, {false}, 0};

void start_segment(const char *path, int fps)
{
	if (segment.pid != 0) {
		emit_error("busy", "A segment is already running.");
		return;
	}
	g_autofree char *content = nullptr;
	gsize length = 0;
	std::vector<std::string> strings;
	if (g_file_get_contents(path, &content, &length, nullptr))
		strings = split_arguments(content, length);
	if (strings.empty()) {
		emit_error("native", "The recording arguments could not be read.");
		return;
	}
	std::vector<char *> argv;
	for (std::string &s : strings)
		argv.push_back(s.data());
	argv.push_back(nullptr);

	pid_t pid;
	int input;
	if (const char *failed = start_encoder(argv.data(), &pid, &input)) {
		emit_error("native", failed);
		return;
	}
	segment.stop = false;
	segment.fps = fps;
	segment.pid = pid;
	segment.fd = input;
	if (!start_writer(&segment.thread, segment.fd, segment.fps, &segment.stop)) {
		close(segment.fd);
		segment.fd = -1;
		await_encoder(pid);
		segment.pid = 0;
		emit_error("native", "FFmpeg could not start.");
		return;
	}
	emit("{\"state\":\"segment\"}");
}

int end_segment()
{
	if (segment.pid == 0)
		return -1;
	segment.stop = true;
	pthread_join(segment.thread, nullptr);
	close(segment.fd);
	segment.fd = -1;
	int code = await_encoder(segment.pid);
	segment.pid = 0;
	segment_ended(); // the pipe's pages are gone with the encoder
	return code;
}
