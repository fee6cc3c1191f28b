// glimsel-web: one website in an off-screen web view, driven over stdin/stdout.
#include "children.h"
#include "guard.h"
#include "memory.h"
#include "page.h"
#include "protocol.h"
#include "reply.h"
#include "state.h"

#include <glib-unix.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

static gboolean on_signal(gpointer)
{
	end_program();
	return G_SOURCE_CONTINUE;
}

// The protocol keeps the original standard output; whatever a library
// prints there goes to standard error from then on. A missing standard input
// reads as one that has ended, a missing standard error as /dev/null, so that
// no connection of the toolkit's takes their numbers.
static bool open_streams()
{
	if (fcntl(0, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != 0)
		return false;
	web.out = fcntl(1, F_DUPFD_CLOEXEC, 3);
	if (web.out < 0)
		return false;
	if (fcntl(2, F_GETFD) < 0 && open("/dev/null", O_WRONLY) != 2)
		return false;
	return dup2(2, 1) == 1;
}

int main(int argc, char **argv)
{
	if (!open_streams())
		return 1;
	signal(SIGPIPE, SIG_IGN);
	prepare_children();
	prepare_rendering();
	guard_prepare();

	if (!gtk_init_check(&argc, &argv)) {
		static const char line[] =
			"{\"event\":\"error\",\"error\":\"Website capture needs a desktop session.\"}\n";
		write_out(line, sizeof line - 1);
		return 1;
	}

	web.loop = g_main_loop_new(nullptr, FALSE);
	GIOChannel *input = g_io_channel_unix_new(0);
	g_io_channel_set_encoding(input, nullptr, nullptr);
	g_io_channel_set_flags(input, G_IO_FLAG_NONBLOCK, nullptr);
	g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL), on_input, nullptr);
	g_unix_signal_add(SIGTERM, on_signal, nullptr);
	g_unix_signal_add(SIGINT, on_signal, nullptr);
	g_unix_signal_add(SIGHUP, on_signal, nullptr);

	memory_watch_start();
	emit_event("ready");
	if (!web.ended)
		g_main_loop_run(web.loop);
	memory_watch_stop();

	if (web.window)
		gtk_widget_destroy(web.window);
	g_io_channel_unref(input);
	end_children();
	return 0;
}
