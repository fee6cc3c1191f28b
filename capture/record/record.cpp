#include "capture/record/record.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture/output.h"
#include "capture/portal.h"
#include "capture/record/commands.h"
#include "capture/record/frames.h"
#include "capture/record/segments.h"
#include "capture/record/session.h"
#include "capture/record/stream.h"

// The flow of the command (main thread only).
struct record_state {
	GMainLoop *main_loop;
	bool running;                  // main_loop runs: the stream is set up
	bool leaving;                  // "quit" or the end of input was read
	std::vector<command> held;     // commands read before the stream was set up
	bool announced;                // the ready line has been printed
};

static record_state record = {nullptr, false, false, {}, false};

static std::string ready_line()
{
	frame_shape shape = current_shape();
	return "{\"state\":\"ready\",\"width\":" + std::to_string(shape.width) +
	       ",\"height\":" + std::to_string(shape.height) + ",\"format\":\"" +
	       (shape.format ? shape.format : "") + "\"," + session_members() + "}";
}

static gboolean watch_stream(gpointer)
{
	if (!record.announced && has_picture()) {
		record.announced = true;
		emit(ready_line());
	}
	if (stream_closed() || session_closed()) {
		emit("{\"state\":\"closed\"}");
		g_main_loop_quit(record.main_loop);
		return G_SOURCE_REMOVE;
	}
	return G_SOURCE_CONTINUE;
}

// The host is done: ends the main loop, or the portal request that waits
// for the user (which takes its dialog away).
static void leave()
{
	record.leaving = true;
	if (record.running)
		g_main_loop_quit(record.main_loop);
	else
		portal_leave();
}

static void run_command(const command &c)
{
	if (c.kind == command_kind::segment)
		start_segment(c.path.c_str(), session_fps());
	else if (c.kind == command_kind::end)
		emit("{\"state\":\"ended\",\"code\":" + std::to_string(end_segment()) + "}");
}

// Standard input is watched from the start, so that the host can leave
// while the portal still waits for the user; other commands read before
// the stream is set up are kept for then.
static gboolean on_command(GIOChannel *input, GIOCondition, gpointer)
{
	command c = {command_kind::none, {}};
	read_status status = read_command(input, &c);
	if (status == read_status::end) {
		leave();
		return G_SOURCE_REMOVE;
	}
	if (status == read_status::nothing || c.kind == command_kind::none || record.leaving)
		return G_SOURCE_CONTINUE;
	if (c.kind == command_kind::quit)
		leave();
	else if (record.running)
		run_command(c);
	else
		record.held.push_back(c);
	return G_SOURCE_CONTINUE;
}

static void watch_commands()
{
	GIOChannel *input = open_commands(0);
	// An input that is not open at all (NVAL) ends the command like the end
	// of input, instead of waking the loop for ever.
	g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL), on_command,
		       nullptr);
	g_io_channel_unref(input);
}

int run_record(int argc, char **argv)
{
	record.main_loop = g_main_loop_new(nullptr, FALSE);
	watch_commands();
	int fd = -1;
	uint32_t node = 0;
	session_start start = open_session(argc, argv, &fd, &node);
	if (start != session_start::ready)
		return start == session_start::failed ? 2 : 0;
	if (record.leaving) {
		close(fd);
		close_session();
		return 0;
	}
	if (!open_stream(fd, node))
		return 2;

	record.running = true;
	for (const command &c : record.held)
		run_command(c);
	record.held.clear();
	g_timeout_add(50, watch_stream, nullptr);
	if (!record.leaving)
		g_main_loop_run(record.main_loop);

	end_segment();
	close_stream();
	release_frames();
	close_session();
	return 0;
}
