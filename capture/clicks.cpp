/*
 * Prints left-button presses on an X11 desktop until standard input ends or asks to quit.
 * run_clicks turns down unsuitable sessions with exit code 2, selects raw button events on the
 * root window and announces the ready state before it enters watch_clicks. That loop turns X
 * events into lines through report_click and takes commands through read_input, which keeps
 * unfinished text in `input` between calls.
 */
#include "capture/clicks.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/output.h"
#include "capture/x11.h"

static bool has_xinput21(Display *display, int *opcode)
{
	int event, error;
	if (!X.XQueryExtension(display, "XInputExtension", opcode, &event, &error))
		return false;
	// The call takes the version this client speaks and overwrites it with the server's answer.
	// From 2.1 on, raw events also arrive while another client holds a grab, so 2.0 is turned
	// down.
	int major = 2, minor = 2;
	if (X.XIQueryVersion(display, &major, &minor) != x_success)
		return false;
	return major > 2 || (major == 2 && minor >= 1);
}

// Where the pointer is on the root window; false when the server says no.
static bool query_pointer(Display *display, int *x, int *y)
{
	Window root, child;
	int window_x, window_y;
	unsigned int buttons;
	return X.XQueryPointer(display, X.XDefaultRootWindow(display), &root, &child, x, y, &window_x,
			       &window_y, &buttons);
}

static void report_click(Display *display, int opcode, XEvent *event)
{
	XGenericEventCookie *cookie = &event->xcookie;
	// The extension is compared before the data is fetched; once fetched, the data must be freed
	// below, whatever the event turns out to be.
	if (cookie->type != x_generic_event || cookie->extension != opcode ||
	    !X.XGetEventData(display, cookie))
		return;
	auto *raw = static_cast<XIRawEvent *>(cookie->data);
	int x, y;
	// Raw events carry no root position, so the server is asked where the pointer is now.
	if (cookie->evtype == xi_raw_button_press && raw->detail == 1 && query_pointer(display, &x, &y)) {
		printf("click %d %d\n", x, y);
		fflush(stdout);
	}
	X.XFreeEventData(display, cookie);
}

// Unfinished last line of standard input, kept between reads.
static struct {
	char text[256];
	size_t held;
} input;

// Reads what standard input has; false when it ended or "quit" arrived.
static bool read_input()
{
	// Leaves a byte for the closing zero. `held` is at most 254 here, so the size is never 0,
	// which would look like end of input.
	ssize_t count = read(0, input.text + input.held, 255 - input.held);
	if (count <= 0)
		return false;
	input.held += (size_t)count;
	input.text[input.held] = 0;
	if (memmem(input.text, input.held, "quit", 4))
		return false;
	auto *newline = static_cast<char *>(memrchr(input.text, '\n', input.held));
	if (newline) {
		size_t rest = input.held - (size_t)(newline + 1 - input.text);
		memmove(input.text, newline + 1, rest);
		input.held = rest;
	} else if (input.held > 254) {
		// A line too long for the buffer is dropped, which keeps room for the next read.
		input.held = 0;
	}
	input.text[input.held] = 0;
	return true;
}

static void watch_clicks(Display *display, int opcode)
{
	for (;;) {
		// Drained before the poll: the round trip in query_pointer can pull events into Xlib's
		// queue, where they no longer make the socket readable.
		while (X.XPending(display)) {
			XEvent event;
			X.XNextEvent(display, &event);
			report_click(display, opcode, &event);
		}
		pollfd fds[2] = {{0, POLLIN, 0}, {X.XConnectionNumber(display), POLLIN, 0}};
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL))
			return;
		// A closed standard input (POLLNVAL) fails the read below and ends the watch.
		if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
			continue;
		if (!read_input())
			return;
	}
}

int run_clicks()
{
	// Checked before DISPLAY, since a Wayland session often sets that too, for XWayland.
	const char *wayland = getenv("WAYLAND_DISPLAY");
	const char *session = getenv("XDG_SESSION_TYPE");
	if ((wayland && *wayland) || (session && strcmp(session, "wayland") == 0)) {
		emit_error("unsupported", "Wayland desktops don't share clicks outside an app.");
		return 2;
	}
	const char *name = getenv("DISPLAY");
	if (!name || !*name) {
		emit_error("unsupported", "There is no X11 desktop.");
		return 2;
	}
	if (!load_x11()) {
		emit_error("unsupported", "The X11 libraries (libX11, libXi) are missing.");
		return 2;
	}
	Display *display = X.XOpenDisplay(nullptr);
	if (!display) {
		emit_error("unsupported", "The X11 desktop could not be opened.");
		return 2;
	}
	int opcode = 0;
	if (!has_xinput21(display, &opcode)) {
		emit_error("unsupported", "This X11 desktop has no XInput 2.1.");
		X.XCloseDisplay(display);
		return 2;
	}

	unsigned char bits[2] = {0, 0};
	// One bit per event number: number 15 would be bit 7 of byte 1.
	bits[xi_raw_button_press >> 3] |= (unsigned char)(1 << (xi_raw_button_press & 7));
	XIEventMask mask = {xi_all_master_devices, sizeof bits, bits};
	X.XISelectEvents(display, X.XDefaultRootWindow(display), &mask, 1);
	X.XFlush(display);
	// One round trip: once its answer is back the server has applied the
	// selection, so no press made after the ready line can slip past.
	int x, y;
	query_pointer(display, &x, &y);

	int screen = X.XDefaultScreen(display);
	emit("{\"state\":\"ready\",\"width\":" + std::to_string(X.XDisplayWidth(display, screen)) +
	     ",\"height\":" + std::to_string(X.XDisplayHeight(display, screen)) + "}");
	watch_clicks(display, opcode);
	X.XCloseDisplay(display);
	return 0;
}
