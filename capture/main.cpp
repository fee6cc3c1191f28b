// glimsel-capture: screenshots through the desktop portal, mouse clicks on an
// X11 desktop, and one line of text delivered to a local socket.
#include <dlfcn.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/json.h"
#include "common/options.h"

using glimsel::arg;

// Session-bus connection of "screenshot"; kept until exit.
static GDBusConnection *bus;
// Number of the last portal request made by this process.
static gint32 token_counter;

static const char portal_name[] = "org.freedesktop.portal.Desktop";
static const char portal_path[] = "/org/freedesktop/portal/desktop";

// ---------------------------------------------------------------------------
// Output lines

static void emit(const std::string &line)
{
	fwrite(line.data(), 1, line.size(), stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

static void emit_error(const char *code, const char *message)
{
	std::string line = "{\"state\":\"error\",\"code\":\"";
	line += code;
	line += "\",\"error\":\"";
	glimsel::json_escape_to(line, message);
	line += "\"}";
	emit(line);
}

// The text of a bus error without GLib's "GDBus.Error:NAME: " prefix,
// or `fallback` when there is no text.
static std::string bus_message(const GError *error, const char *fallback)
{
	if (!error)
		return fallback;
	g_autoptr(GError) copy = g_error_copy(error);
	g_dbus_error_strip_remote_error(copy);
	return copy->message && *copy->message ? copy->message : fallback;
}

// ---------------------------------------------------------------------------
// Portal requests: a method call that names a Request object, then the
// Response signal of that object.

struct portal_reply {
	GMainLoop *loop;
	guint32 response;
	GVariant *results;
	bool responded;
};

// Builds the parameter tuple of a request method from its token and one
// caller-supplied argument; returns a floating variant.
using portal_args = GVariant *(*)(const char *token, const void *argument);

static void on_response(GDBusConnection *, const char *, const char *, const char *, const char *,
			GVariant *parameters, gpointer data)
{
	auto *reply = static_cast<portal_reply *>(data);
	if (reply->responded)
		return;
	reply->responded = true;
	// A Response of another shape ends the request like a refusal.
	if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
		g_variant_get(parameters, "(u@a{sv})", &reply->response, &reply->results);
	else
		reply->response = 2;
	g_main_loop_quit(reply->loop);
}

// The portal left the bus (or the bus closed) while a request waited: no
// Response can come any more, so the request ends as response 2 (unless a
// Response came in the same turn).
static void on_portal_vanished(GDBusConnection *, const char *, gpointer data)
{
	auto *reply = static_cast<portal_reply *>(data);
	if (!reply->responded)
		g_main_loop_quit(reply->loop);
}

// Returns -1 when the call failed (error in `error_out`), else the response
// number, with the results dictionary in `results_out`.
static gint64 portal_request(const char *interface, const char *method, portal_args build,
			     const void *argument, GVariant **results_out, GError **error_out)
{
	token_counter++;
	g_autofree char *token = g_strdup_printf("glimsel%d_%d", (int)getpid(), token_counter);
	g_autofree char *sender = g_strdup(g_dbus_connection_get_unique_name(bus) + 1);
	g_strdelimit(sender, ".", '_');
	g_autofree char *path =
		g_strdup_printf("/org/freedesktop/portal/desktop/request/%s/%s", sender, token);

	portal_reply reply = {g_main_loop_new(nullptr, FALSE), 2, nullptr, false};
	guint subscription = g_dbus_connection_signal_subscribe(
		bus, portal_name, "org.freedesktop.portal.Request", "Response", path, nullptr,
		G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &reply, nullptr);

	GVariant *call = g_dbus_connection_call_sync(bus, portal_name, portal_path, interface, method,
						     build(token, argument), G_VARIANT_TYPE("(o)"),
						     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error_out);
	gint64 result = -1;
	if (call) {
		g_variant_unref(call);
		// Watched only now: a portal started by the call owns its name by now.
		guint watch = g_bus_watch_name_on_connection(bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
							     nullptr, on_portal_vanished, &reply, nullptr);
		g_main_loop_run(reply.loop);
		g_bus_unwatch_name(watch);
		if (!reply.results)
			reply.results = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
		*results_out = reply.results;
		result = reply.response;
	}
	g_dbus_connection_signal_unsubscribe(bus, subscription);
	g_main_loop_unref(reply.loop);
	return result;
}

// ---------------------------------------------------------------------------
// Screenshot

static GVariant *screenshot_args(const char *token, const void *argument)
{
	bool interactive = *static_cast<const bool *>(argument);
	GVariantBuilder options;
	g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
	g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
	g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
	return g_variant_new("(sa{sv})", "", &options);
}

// Modification time in microseconds; 0 when the file cannot be read.
static gint64 file_time(const char *path)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return 0;
	return (gint64)st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// One look into one folder: a PNG file at least as new as `threshold`
// becomes the candidate and raises the threshold.
static void search_folder(const char *folder, gint64 *threshold, char **candidate)
{
	GDir *dir = g_dir_open(folder, 0, nullptr);
	if (!dir)
		return;
	while (const char *name = g_dir_read_name(dir)) {
		size_t length = strlen(name);
		if (length < 4 || memcmp(name + length - 4, ".png", 4) != 0)
			continue;
		char *path = g_build_filename(folder, name, nullptr);
		gint64 time = file_time(path);
		if (time >= *threshold) {
			*threshold = time;
			g_free(*candidate);
			*candidate = path;
		} else {
			g_free(path);
		}
	}
	g_dir_close(dir);
}

// Looks for the picture of an interactive screenshot in the Screenshots
// folders: 15 passes, 200 ms apart. Returns the newest file or null.
static char *find_screenshot(gint64 start)
{
	const char *pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
	if (!pictures)
		pictures = g_get_home_dir();
	g_autofree char *first = g_build_filename(pictures, "Screenshots", nullptr);
	g_autofree char *second = g_build_filename(g_get_home_dir(), "Screenshots", nullptr);
	const char *folders[] = {first, second};

	gint64 threshold = start - 1000000;
	for (int pass = 0; pass < 15; pass++) {
		char *candidate = nullptr;
		for (const char *folder : folders)
			search_folder(folder, &threshold, &candidate);
		if (candidate)
			return candidate;
		g_usleep(200000);
	}
	return nullptr;
}

// Moves the picture to `path`, or copies it when it cannot be moved.
static bool store_screenshot(GFile *source, const char *path)
{
	g_autoptr(GFile) target = g_file_new_for_path(path);
	if (g_file_move(source, target, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, nullptr))
		return true;
	g_autoptr(GError) error = nullptr;
	if (g_file_copy(source, target, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &error))
		return true;
	const char *message = error && error->message && *error->message ? error->message
									  : "The screenshot could not be saved.";
	emit_error("write", message);
	return false;
}

static int run_screenshot(int argc, char **argv)
{
	const char *path = arg(argc, argv, "--output", nullptr);
	if (!path) {
		emit_error("native", "No output path.");
		return 2;
	}
	bool interactive = strcmp(arg(argc, argv, "--interactive", "1"), "1") == 0;
	gint64 start = g_get_real_time();

	g_autoptr(GVariant) results = nullptr;
	g_autoptr(GError) error = nullptr;
	gint64 result = portal_request("org.freedesktop.portal.Screenshot", "Screenshot", screenshot_args,
				       &interactive, &results, &error);
	if (result == -1) {
		emit_error("unsupported", bus_message(error, "The desktop has no screenshot portal.").c_str());
		return 2;
	}
	if (result == 1) {
		emit("{\"state\":\"cancelled\"}");
		return 0;
	}

	g_autoptr(GFile) source = nullptr;
	if (result == 0) {
		g_autoptr(GVariant) uri = g_variant_lookup_value(results, "uri", G_VARIANT_TYPE_STRING);
		if (uri)
			source = g_file_new_for_uri(g_variant_get_string(uri, nullptr));
	}
	if (!source) {
		if (!interactive) {
			emit_error("permission", "The desktop did not allow the screenshot.");
			return 2;
		}
		g_autofree char *found = find_screenshot(start);
		if (!found) {
			emit("{\"state\":\"cancelled\"}");
			return 0;
		}
		source = g_file_new_for_path(found);
	}

	if (!store_screenshot(source, path))
		return 2;
	emit("{\"state\":\"done\",\"path\":\"" + glimsel::json_escape(path) + "\"}");
	return 0;
}

// ---------------------------------------------------------------------------
// Click watcher. Xlib and XInput 2 are loaded at run time; the few types
// used are declared here.

struct Display;
using Window = unsigned long;
using Time = unsigned long;

struct XGenericEventCookie {
	int type;
	unsigned long serial;
	int send_event;
	Display *display;
	int extension;
	int evtype;
	unsigned int cookie;
	void *data;
};

union XEvent {
	int type;
	XGenericEventCookie xcookie;
	long pad[24];
};

struct XIEventMask {
	int deviceid;
	int mask_len;
	unsigned char *mask;
};

// Leading fields of XIRawEvent, up to the button number.
struct XIRawEvent {
	int type;
	unsigned long serial;
	int send_event;
	Display *display;
	int extension;
	int evtype;
	Time time;
	int deviceid;
	int sourceid;
	int detail;
};

enum { x_success = 0, x_generic_event = 35, xi_all_master_devices = 1, xi_raw_button_press = 15 };

static struct {
	Display *(*XOpenDisplay)(const char *);
	Window (*XDefaultRootWindow)(Display *);
	int (*XDefaultScreen)(Display *);
	int (*XDisplayWidth)(Display *, int);
	int (*XDisplayHeight)(Display *, int);
	int (*XQueryExtension)(Display *, const char *, int *, int *, int *);
	int (*XConnectionNumber)(Display *);
	int (*XPending)(Display *);
	int (*XNextEvent)(Display *, XEvent *);
	int (*XGetEventData)(Display *, XGenericEventCookie *);
	void (*XFreeEventData)(Display *, XGenericEventCookie *);
	int (*XQueryPointer)(Display *, Window, Window *, Window *, int *, int *, int *, int *,
			     unsigned int *);
	int (*XFlush)(Display *);
	int (*XCloseDisplay)(Display *);
	int (*XIQueryVersion)(Display *, int *, int *);
	int (*XISelectEvents)(Display *, Window, XIEventMask *, int);
} X;

template <typename F> static bool resolve(void *library, const char *name, F &slot)
{
	void *symbol = dlsym(library, name);
	memcpy(&slot, &symbol, sizeof slot);
	return symbol != nullptr;
}

static bool load_x11()
{
	void *x11 = dlopen("libX11.so.6", RTLD_NOW);
	if (!x11)
		return false;
	void *xi = dlopen("libXi.so.6", RTLD_NOW);
	if (!xi)
		return false;
	bool ok = resolve(x11, "XOpenDisplay", X.XOpenDisplay) &&
		  resolve(x11, "XDefaultRootWindow", X.XDefaultRootWindow) &&
		  resolve(x11, "XDefaultScreen", X.XDefaultScreen) &&
		  resolve(x11, "XDisplayWidth", X.XDisplayWidth) &&
		  resolve(x11, "XDisplayHeight", X.XDisplayHeight) &&
		  resolve(x11, "XQueryExtension", X.XQueryExtension) &&
		  resolve(x11, "XConnectionNumber", X.XConnectionNumber) &&
		  resolve(x11, "XPending", X.XPending) && resolve(x11, "XNextEvent", X.XNextEvent) &&
		  resolve(x11, "XGetEventData", X.XGetEventData) &&
		  resolve(x11, "XFreeEventData", X.XFreeEventData) &&
		  resolve(x11, "XQueryPointer", X.XQueryPointer) && resolve(x11, "XFlush", X.XFlush) &&
		  resolve(x11, "XCloseDisplay", X.XCloseDisplay) &&
		  resolve(xi, "XIQueryVersion", X.XIQueryVersion) &&
		  resolve(xi, "XISelectEvents", X.XISelectEvents);
	if (!ok)
		return false;
	// Xlib ends the process with status 1 when the server goes away; the
	// watcher ends with 0 then. Optional: older libraries work without it.
	int (*set_io_error_handler)(int (*)(Display *)) = nullptr;
	if (resolve(x11, "XSetIOErrorHandler", set_io_error_handler))
		set_io_error_handler([](Display *) -> int {
			fflush(stdout);
			_exit(0);
		});
	return true;
}

static bool has_xinput21(Display *display, int *opcode)
{
	int event, error;
	if (!X.XQueryExtension(display, "XInputExtension", opcode, &event, &error))
		return false;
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
	if (cookie->type != x_generic_event || cookie->extension != opcode ||
	    !X.XGetEventData(display, cookie))
		return;
	auto *raw = static_cast<XIRawEvent *>(cookie->data);
	int x, y;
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
		input.held = 0;
	}
	input.text[input.held] = 0;
	return true;
}

static void watch_clicks(Display *display, int opcode)
{
	for (;;) {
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

static int run_clicks()
{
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

// ---------------------------------------------------------------------------
// Send

static bool write_all(int fd, const char *data, size_t size)
{
	while (size > 0) {
		ssize_t count = write(fd, data, size);
		if (count < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data += count;
		size -= (size_t)count;
	}
	return true;
}

static int run_send(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return 1;
	sockaddr_un address;
	memset(&address, 0, sizeof address);
	address.sun_family = AF_UNIX;
	memcpy(address.sun_path, argv[2], strnlen(argv[2], sizeof address.sun_path - 1));
	if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
		close(fd);
		return 1;
	}
	std::string line = std::string(argv[3]) + "\n";
	bool sent = write_all(fd, line.data(), line.size());
	close(fd);
	return sent ? 0 : 1;
}

// ---------------------------------------------------------------------------

int main(int argc, char **argv)
{
	signal(SIGPIPE, SIG_IGN);
	if (argc < 2) {
		fputs("usage: glimsel-capture screenshot|record|clicks|send ...\n", stderr);
		return 2;
	}
	const char *command = argv[1];
	if (strcmp(command, "send") == 0)
		return run_send(argc, argv);
	if (strcmp(command, "clicks") == 0)
		return run_clicks();

	bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
	if (!bus) {
		emit_error("unsupported", "No desktop session bus.");
		return 2;
	}
	// A bus that goes away ends a waiting request instead of the process.
	g_dbus_connection_set_exit_on_close(bus, FALSE);

	if (strcmp(command, "screenshot") == 0)
		return run_screenshot(argc, argv);
	fprintf(stderr, "unknown command %s\n", command);
	return 2;
}
