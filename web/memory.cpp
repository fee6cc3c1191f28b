// The web process's memory, watched from a thread of the program's own.
#include "memory.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// One web process: its pid, and a pidfd so that a kill can never reach a
// process that took the pid over.
struct Watched {
	pid_t pid;
	int pidfd;
	bool seen; // among our children at the last look
};

// The watch's state lives on its thread; only `stop` is shared.
struct Watch {
	std::thread thread;
	std::atomic<bool> stop{false};
};

Watch watch;

// The longest wait between two samples, and the fastest growth that the
// wait is planned for: a page faulting memory in at 8 GiB/s (four times what
// allocation loops reach here) still cannot pass the kill threshold unseen.
// Far from it, a sample every 100 ms; near it, every page_memory_interval.
constexpr gint64 longest_wait = 100000;  // microseconds
constexpr int64_t fastest_growth = 8192; // bytes a microsecond (8 GiB/s)

// Children of this process are looked for at most this often (microseconds).
constexpr gint64 look_every = 500000;

bool read_small(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return false;
	buf[n] = 0;
	return true;
}

bool is_web_process(pid_t pid)
{
	char path[64], name[64];
	std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
	// The name is cut at 15 bytes: "WebKitWebProces".
	return read_small(path, name, sizeof name) && std::strncmp(name, "WebKitWebProces", 15) == 0;
}

// -1 where the kernel has no pidfds: kill() by pid then.
int open_pidfd(pid_t pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

Watched *find(std::vector<Watched> &all, pid_t pid)
{
	for (Watched &w : all) {
		if (w.pid == pid)
			return &w;
	}
	return nullptr;
}

void forget(Watched &w)
{
	if (w.pidfd >= 0)
		close(w.pidfd);
}

// Each thread's children, from /proc/self/task/*/children.
void look_for_children(std::vector<Watched> &all)
{
	for (Watched &w : all)
		w.seen = false;
	if (DIR *tasks = opendir("/proc/self/task")) {
		while (struct dirent *e = readdir(tasks)) {
			if (e->d_name[0] == '.')
				continue;
			char path[320], list[4096];
			std::snprintf(path, sizeof path, "/proc/self/task/%s/children", e->d_name);
			if (!read_small(path, list, sizeof list))
				continue;
			for (char *p = list, *end; *p; p = end) {
				long pid = std::strtol(p, &end, 10);
				if (end == p)
					break;
				auto child = static_cast<pid_t>(pid);
				if (Watched *w = find(all, child))
					w->seen = true;
				else if (is_web_process(child))
					all.push_back({child, open_pidfd(child), true});
			}
		}
		closedir(tasks);
	}
	for (size_t i = all.size(); i-- > 0;) {
		if (!all[i].seen) {
			forget(all[i]);
			all.erase(all.begin() + static_cast<long>(i));
		}
	}
}

void end_process(Watched &w, int64_t resident)
{
	g_printerr("glimsel-web: the web process uses %lld MiB of memory; ending it.\n",
		   static_cast<long long>(resident >> 20));
	if (w.pidfd >= 0)
		syscall(SYS_pidfd_send_signal, w.pidfd, SIGKILL, nullptr, 0);
	else
		kill(w.pid, SIGKILL);
}

constexpr int64_t kill_at = int64_t{page_memory_kill} << 20;

// The largest resident memory among the web processes.
int64_t sample(std::vector<Watched> &all, long page_size)
{
	int64_t largest = 0;
	for (Watched &w : all) {
		char path[64], text[256];
		std::snprintf(path, sizeof path, "/proc/%d/statm", w.pid);
		if (!read_small(path, text, sizeof text))
			continue;
		int64_t resident = statm_resident(text, page_size);
		if (resident > kill_at)
			end_process(w, resident);
		else if (resident > largest)
			largest = resident;
	}
	return largest;
}

void run()
{
	pthread_setname_np(pthread_self(), "memory-watch");
	long page_size = sysconf(_SC_PAGESIZE);
	std::vector<Watched> all;
	gint64 looked = 0;
	while (!watch.stop.load(std::memory_order_relaxed)) {
		gint64 now = g_get_monotonic_time();
		if (now - looked >= look_every) {
			look_for_children(all);
			looked = now;
		}
		int64_t largest = sample(all, page_size);
		g_usleep(static_cast<gulong>(sample_wait(largest)));
	}
	for (Watched &w : all)
		forget(w);
}

} // namespace

gint64 sample_wait(int64_t resident)
{
	gint64 wait = (kill_at - resident) / fastest_growth;
	return std::clamp<gint64>(wait, gint64{page_memory_interval} * 1000, longest_wait);
}

int64_t statm_resident(const char *text, long page_size)
{
	long long size = 0, resident = 0;
	if (std::sscanf(text, "%lld %lld", &size, &resident) != 2 || resident < 0)
		return -1;
	return static_cast<int64_t>(resident) * page_size;
}

void memory_watch_start()
{
	if (!watch.thread.joinable())
		watch.thread = std::thread(run);
}

void memory_watch_stop()
{
	if (!watch.thread.joinable())
		return;
	watch.stop.store(true, std::memory_order_relaxed);
	watch.thread.join();
}
