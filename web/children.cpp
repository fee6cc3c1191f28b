// Nothing that glimsel-web starts outlives it.
#include "children.h"

#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

void prepare_children()
{
	// A helper that detaches itself (a bus daemon, say) becomes our child
	// again, so the end of the program still finds it.
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	// No accessibility bridge: it would start an accessibility bus.
	g_setenv("NO_AT_BRIDGE", "1", TRUE);
	// Without a session bus, GLib would launch one (dbus-launch and a
	// dbus-daemon that outlive us). Point it at an address that just fails.
	if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
		const char *runtime = g_getenv("XDG_RUNTIME_DIR");
		g_autofree char *bus = runtime ? g_build_filename(runtime, "bus", nullptr) : nullptr;
		if (!bus || !g_file_test(bus, G_FILE_TEST_EXISTS))
			g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/glimsel-web-no-session-bus", TRUE);
	}
}

// Our children, zombies included (reaping them is part of ending them).
static std::vector<pid_t> list_children()
{
	std::vector<pid_t> pids;
	pid_t self = getpid();
	DIR *proc = opendir("/proc");
	if (!proc)
		return pids;
	while (struct dirent *e = readdir(proc)) {
		char *end = nullptr;
		long pid = std::strtol(e->d_name, &end, 10);
		if (*end || pid <= 0)
			continue;
		char path[64];
		std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
		g_autofree char *stat = nullptr;
		if (!g_file_get_contents(path, &stat, nullptr, nullptr))
			continue;
		const char *close = std::strrchr(stat, ')');
		char state = 0;
		long parent = 0;
		if (close && std::sscanf(close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
			pids.push_back(static_cast<pid_t>(pid));
	}
	closedir(proc);
	return pids;
}

static void reap()
{
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
}

void end_children()
{
	std::set<pid_t> asked;
	gint64 start = g_get_monotonic_time();
	for (;;) {
		reap();
		std::vector<pid_t> pids = list_children();
		if (pids.empty())
			break;
		bool late = g_get_monotonic_time() - start > G_USEC_PER_SEC;
		for (pid_t pid : pids) {
			if (late)
				kill(pid, SIGKILL);
			else if (asked.insert(pid).second)
				kill(pid, SIGTERM);
		}
		if (g_get_monotonic_time() - start > 3 * G_USEC_PER_SEC) {
			g_printerr("glimsel-web: %zu child processes did not end.\n", pids.size());
			break;
		}
		g_usleep(5000);
	}
}
