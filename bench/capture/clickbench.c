/*
 * clickbench: presses button 1 through XTest while "glimsel-capture clicks"
 * watches, and measures what it reports.
 *
 *   clickbench CAPTURE BURST PACED
 *
 * Burst: BURST presses sent as fast as XTest takes them, each at its own
 * pointer position; every one must come back, in order (a reported position
 * may lie ahead of its press: it is read when the press is handled).
 * Paced: PACED presses, each sent after the previous line arrived; the time
 * from sending to the line, and the exact position.
 * Probe presses, until one is answered, make sure the watch is armed first.
 * Prints "key value" lines; exit 0 when nothing was lost or misplaced.
 */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct bench {
	Display *display;
	Display *witness; /* our own raw-event listener: what the server delivered */
	int xi_opcode;
	int width;
	pid_t child;
	int to_child;
	int from_child;
	char buf[4096];
	size_t held;
	double read_at; /* when the newest bytes arrived: every complete line came with them */
};

static struct bench b;

static double now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* One line of the watcher's output: 1, 0 after timeout_ms, -1 at its end. */
static int read_line(char *line, size_t size, int timeout_ms, double *when)
{
	double end = now_ms() + timeout_ms;
	for (;;) {
		char *nl = memchr(b.buf, '\n', b.held);
		if (nl) {
			size_t n = (size_t)(nl - b.buf);
			size_t keep = n < size - 1 ? n : size - 1;
			memcpy(line, b.buf, keep);
			line[keep] = 0;
			b.held -= n + 1;
			memmove(b.buf, nl + 1, b.held);
			*when = b.read_at;
			return 1;
		}
		int left = (int)(end - now_ms());
		struct pollfd p = { b.from_child, POLLIN, 0 };
		int r = poll(&p, 1, left > 0 ? left : 0);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return 0;
		ssize_t got = read(b.from_child, b.buf + b.held, sizeof b.buf - b.held);
		if (got <= 0)
			return -1;
		b.read_at = now_ms();
		b.held += (size_t)got;
	}
}

static int start_watcher(const char *capture)
{
	int in[2], out[2];
	if (pipe(in) || pipe(out))
		return -1;
	b.child = fork();
	if (b.child < 0)
		return -1;
	if (b.child == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		close(in[0]), close(in[1]), close(out[0]), close(out[1]);
		execl(capture, capture, "clicks", (char *)NULL);
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	b.to_child = in[1];
	b.from_child = out[0];
	return 0;
}

static void press(int x, int y)
{
	XTestFakeMotionEvent(b.display, -1, x, y, CurrentTime);
	XTestFakeButtonEvent(b.display, 1, True, CurrentTime);
	XTestFakeButtonEvent(b.display, 1, False, CurrentTime);
	XFlush(b.display);
}

static int by_value(const void *a, const void *c)
{
	double d = *(const double *)a - *(const double *)c;
	return (d > 0) - (d < 0);
}

static double quantile(double *v, int n, double q)
{
	if (n == 0)
		return 0;
	qsort(v, (size_t)n, sizeof *v, by_value);
	int i = (int)(q * (n - 1) + 0.5);
	return v[i];
}

/* Index of the position a line reports, or -1 when it is no click line. */
static int index_of(const char *line)
{
	int x, y;
	if (sscanf(line, "click %d %d", &x, &y) != 2)
		return -1;
	return y * b.width + x;
}

struct tally {
	double *sent;
	double *lat;
	int count;
	int got;
	int last;
	int ordered;
};

/* Takes one line within timeout_ms; 0 when none came. */
static int take(struct tally *t, int timeout_ms)
{
	char line[128];
	double when = 0;
	if (read_line(line, sizeof line, timeout_ms, &when) != 1)
		return 0;
	int at = index_of(line);
	if (at < 0 || at < t->last || at >= t->count || t->got >= t->count)
		t->ordered = 0;
	else
		t->lat[t->got] = when - t->sent[t->got];
	t->last = at;
	t->got++;
	return 1;
}

/* Raw presses of button 1 that the witness connection saw since last asked. */
static int witnessed(void)
{
	int n = 0;
	XSync(b.witness, False);
	while (XPending(b.witness)) {
		XEvent ev;
		XNextEvent(b.witness, &ev);
		XGenericEventCookie *c = &ev.xcookie;
		if (c->type == GenericEvent && c->extension == b.xi_opcode && XGetEventData(b.witness, c)) {
			if (c->evtype == XI_RawButtonPress && ((XIRawEvent *)c->data)->detail == 1)
				n++;
			XFreeEventData(b.witness, c);
		}
	}
	return n;
}

static int open_witness(void)
{
	int event, error, major = 2, minor = 2;
	b.witness = XOpenDisplay(NULL);
	if (!b.witness || !XQueryExtension(b.witness, "XInputExtension", &b.xi_opcode, &event, &error) ||
	    XIQueryVersion(b.witness, &major, &minor) != Success)
		return -1;
	unsigned char bits[XIMaskLen(XI_LASTEVENT)] = { 0 };
	XISetMask(bits, XI_RawButtonPress);
	XIEventMask mask = { XIAllMasterDevices, sizeof bits, bits };
	XISelectEvents(b.witness, DefaultRootWindow(b.witness), &mask, 1);
	XSync(b.witness, False);
	return 0;
}

static int burst(int count)
{
	struct tally t = { calloc((size_t)count, sizeof(double)), calloc((size_t)count, sizeof(double)),
			   count, 0, -1, 1 };
	double start = now_ms();
	for (int i = 0; i < count; i++) {
		press(i % b.width, i / b.width);
		t.sent[i] = now_ms();
		while (take(&t, 0))
			;
	}
	while (t.got < count && take(&t, 5000))
		;
	double seconds = (now_ms() - start) / 1000.0;
	int n = t.got < count ? t.got : count;
	printf("burst_sent %d\nburst_delivered %d\nburst_reported %d\nburst_in_order %s\nburst_seconds %.3f\n"
	       "burst_median_ms %.3f\n", count, witnessed(), t.got, t.ordered ? "yes" : "no", seconds,
	       quantile(t.lat, n, 0.5));
	/* nothing more may follow */
	while (take(&t, 300))
		;
	int ok = t.got == count && t.ordered;
	free(t.sent);
	free(t.lat);
	return ok;
}

static int paced(int count)
{
	double *lat = calloc((size_t)count, sizeof *lat);
	int got = 0, exact = 1;
	char line[128];
	for (int i = 0; i < count; i++) {
		int x = 100 + i % 400, y = 100 + i / 400;
		double when = 0, sent;
		press(x, y);
		sent = now_ms();
		if (read_line(line, sizeof line, 2000, &when) != 1)
			break;
		char want[64];
		snprintf(want, sizeof want, "click %d %d", x, y);
		if (strcmp(line, want) != 0)
			exact = 0;
		lat[got++] = when - sent;
	}
	printf("paced_sent %d\npaced_reported %d\npaced_exact %s\npaced_median_ms %.3f\n"
	       "paced_p90_ms %.3f\npaced_max_ms %.3f\n", count, got, exact ? "yes" : "no",
	       quantile(lat, got, 0.5), quantile(lat, got, 0.9), quantile(lat, got, 1.0));
	free(lat);
	return got == count && exact;
}

static int stop_watcher(void)
{
	int status = 0;
	if (write(b.to_child, "quit\n", 5) != 5)
		kill(b.child, SIGKILL);
	for (int i = 0; i < 500; i++) {
		if (waitpid(b.child, &status, WNOHANG) == b.child)
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		usleep(10000);
	}
	kill(b.child, SIGKILL);
	waitpid(b.child, &status, 0);
	return -1;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: clickbench CAPTURE BURST PACED\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	int ev, err, major, minor;
	b.display = XOpenDisplay(NULL);
	if (!b.display || !XTestQueryExtension(b.display, &ev, &err, &major, &minor)) {
		fprintf(stderr, "clickbench: no X display with XTest\n");
		return 1;
	}
	b.width = DisplayWidth(b.display, DefaultScreen(b.display));
	if (open_witness() < 0) {
		fprintf(stderr, "clickbench: no XInput 2 for the witness connection\n");
		return 1;
	}
	if (start_watcher(argv[1]) < 0) {
		perror("clickbench");
		return 1;
	}
	char line[128];
	double when;
	if (read_line(line, sizeof line, 10000, &when) != 1 || strncmp(line, "{\"state\":\"ready\"", 16)) {
		fprintf(stderr, "clickbench: the watcher did not get ready\n");
		kill(b.child, SIGKILL);
		return 1;
	}
	/* The ready line follows a flushed, not yet applied, selection: presses
	 * sent at once can go unseen. Probe every 100 ms until one is answered. */
	int armed = 0, probes = 0;
	while (probes < 50 && !armed) {
		press(5, 5);
		probes++;
		armed = read_line(line, sizeof line, 100, &when) == 1;
	}
	printf("probes_until_armed %d\n", probes);
	if (!armed) {
		fprintf(stderr, "clickbench: no probe press was reported within 5 s\n");
		kill(b.child, SIGKILL);
		return 1;
	}
	while (read_line(line, sizeof line, 300, &when) == 1) /* answers to later probes */
		;
	witnessed();
	int ok = burst(atoi(argv[2]));
	witnessed();
	ok &= paced(atoi(argv[3]));
	int rc = stop_watcher();
	printf("exit_status %d\n", rc);
	XCloseDisplay(b.witness);
	XCloseDisplay(b.display);
	return ok && rc == 0 ? 0 : 1;
}
