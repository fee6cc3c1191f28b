/*
 * Negotiates a screen-cast session with the desktop portal and turns it into a PipeWire descriptor
 * and node id. The requests run in a fixed order, since each needs what the one before produced:
 * creating the session yields the handle, selecting sources and starting use it, and the start
 * results name the stream that the descriptor gives access to. Small builder functions make the
 * arguments for each request from the token handed to them. What later code needs is kept in
 * `session`, whose `closed` flag is set by two bus callbacks and read by the recorder's timer.
 */
#include "capture/record/session.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "capture/output.h"
#include "capture/portal.h"
#include "common/options.h"

using glimsel::arg;

session_state session = {30, nullptr, nullptr, 0, 0, 0, 0, 0, false, false};

static const char screencast[] = "org.freedesktop.portal.ScreenCast";
static const char recording_stream_failed[] = "The recording stream could not be opened.";
static const char not_shared[] = "The desktop did not share a screen or window.";

// The argument of select_sources_args.
struct source_request {
	const char *session_handle;
	guint32 types;
	guint32 cursor_mode;
	// Null asks for no persistence; an empty string asks for it without a token to restore.
	const char *token;
};

int32_t parse_fps(const char *text)
{
	errno = 0;
	long value = strtol(text, nullptr, 10);
	// Text without digits parses as 0 and so also falls back to 30, as do 0 and 121.
	if (errno == ERANGE || value < 1 || value > 120)
		return 30;
	return (int32_t)value;
}

static GVariant *create_session_args(const char *token, const void *)
{
	GVariantBuilder options;
	request_options(&options, token);
	// The same token serves the request options and names the session, so the caller supplies just
	// one.
	g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token));
	return g_variant_new("(a{sv})", &options);
}

static GVariant *select_sources_args(const char *token, const void *argument)
{
	auto *request = static_cast<const source_request *>(argument);
	GVariantBuilder options;
	request_options(&options, token);
	g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(request->types));
	g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
	g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(request->cursor_mode));
	// Mode 2 asks the portal to remember the choice until it is revoked; the new token then comes
	// back with the Start results and is kept by read_streams.
	if (request->token) {
		g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
		if (*request->token)
			g_variant_builder_add(&options, "{sv}", "restore_token",
					      g_variant_new_string(request->token));
	}
	return g_variant_new("(oa{sv})", request->session_handle, &options);
}

static GVariant *start_args(const char *token, const void *argument)
{
	GVariantBuilder options;
	request_options(&options, token);
	return g_variant_new("(osa{sv})", static_cast<const char *>(argument), "", &options);
}

static void on_session_closed(GDBusConnection *, const char *, const char *, const char *, const char *,
			      GVariant *, gpointer)
{
	// Only the flag is set here; the timer in the main loop sees it, prints the closed line and
	// quits.
	session.closed = true;
}

// The portal left the bus: its sessions went with it, and no Closed signal
// will come.
static void on_portal_vanished(GDBusConnection *, const char *, gpointer)
{
	session.closed = true;
}

// The cursor modes the portal offers; 1 (hidden only) when it cannot say.
static guint32 cursor_modes()
{
	g_autoptr(GVariant) reply =
		portal_call(portal_path, "org.freedesktop.DBus.Properties", "Get",
			    g_variant_new("(ss)", screencast, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
			    -1, nullptr, nullptr);
	if (!reply)
		return 1;
	g_autoptr(GVariant) value = nullptr;
	g_variant_get(reply, "(v)", &value);
	// The property arrives boxed in a variant of whatever type the portal chose, and
	// g_variant_get_uint32 requires a uint32, so the type is checked first.
	return g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : 1;
}

// Keeps the restore token and the first stream's node id, source type and
// place; false when there is no stream.
static bool read_streams(GVariant *results, guint32 *node)
{
	g_autoptr(GVariant) token = g_variant_lookup_value(results, "restore_token", G_VARIANT_TYPE_STRING);
	// Copied, because the looked-up variant is released when this function returns.
	if (token)
		session.restore_token = g_variant_dup_string(token, nullptr);
	g_autoptr(GVariant) streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
	if (!streams || g_variant_n_children(streams) == 0)
		return false;
	g_autoptr(GVariant) properties = nullptr;
	// The @ takes the properties as a variant of their own, which the lookups below search.
	g_variant_get_child(streams, 0, "(u@a{sv})", node, &properties);
	// A missing source_type leaves the initial 0, for which the ready line omits the source.
	g_variant_lookup(properties, "source_type", "u", &session.source);
	// Size is looked up only after a position was found, so `placed` stays false unless both are
	// there.
	if (g_variant_lookup(properties, "position", "(ii)", &session.x, &session.y))
		session.placed = g_variant_lookup(properties, "size", "(ii)", &session.width, &session.height);
	return true;
}

// The PipeWire descriptor of the session, or -1 after its error line.
static int open_remote()
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GUnixFDList) fds = nullptr;
	GVariantBuilder options;
	g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
	g_autoptr(GVariant) reply =
		portal_call(portal_path, screencast, "OpenPipeWireRemote",
			    g_variant_new("(oa{sv})", session.handle, &options), G_VARIANT_TYPE("(h)"), -1,
			    &fds, &error);
	if (!reply) {
		emit_error("native", bus_message(error, recording_stream_failed).c_str());
		return -1;
	}
	gint32 index = -1;
	g_variant_get(reply, "(h)", &index);
	// The reply carries an index into the descriptor list, not a descriptor. The list hands out a
	// duplicate, so the result outlives it and belongs to the caller.
	int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
	if (fd < 0)
		emit_error("native", recording_stream_failed);
	return fd;
}

void close_session()
{
	// A portal that is not running holds no session: it is not started for this.
	GVariant *reply = g_dbus_connection_call_sync(bus, portal_name, session.handle,
						      "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
						      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
	if (reply)
		g_variant_unref(reply);
}

int open_session(int argc, char **argv, int *fd, uint32_t *node)
{
	session.fps = parse_fps(arg(argc, argv, "--fps", "30"));

	g_autoptr(GError) error = nullptr;
	g_autoptr(GVariant) created = nullptr;
	// Results as handled below: -2 the caller left, -1 the call failed, 0 success, 1 cancelled by
	// the user, 2 ended some other way.
	gint64 result = portal_request(screencast, "CreateSession", create_session_args, nullptr, &created,
				       &error);
	// No session handle is known yet, so there is nothing to close, unlike in the later requests.
	if (result == -2)
		return 0;
	if (result == -1) {
		emit_error("unsupported",
			   bus_message(error, "The desktop has no screen recording portal.").c_str());
		return 2;
	}
	g_autoptr(GVariant) handle =
		result == 0 ? g_variant_lookup_value(created, "session_handle", G_VARIANT_TYPE_STRING) : nullptr;
	// Covers both a non-zero result and a successful reply that lacks the handle.
	if (!handle) {
		emit_error("native", "The desktop did not start a recording session.");
		return 2;
	}
	session.handle = g_variant_dup_string(handle, nullptr);
	if (!g_variant_is_object_path(session.handle)) {
		// Not an object path: nothing can be asked of it.
		emit_error("native", "The desktop did not start a recording session.");
		return 2;
	}
	// Subscribed before the user is asked anything, so that a session closed during the later
	// requests is still noticed.
	g_dbus_connection_signal_subscribe(bus, portal_name, "org.freedesktop.portal.Session", "Closed",
					   session.handle, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
					   on_session_closed, nullptr, nullptr);
	g_bus_watch_name_on_connection(bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_portal_vanished,
				       nullptr, nullptr);

	guint32 modes = cursor_modes();
	const char *cursor = arg(argc, argv, "--cursor", "1");
	const char *kind = arg(argc, argv, "--source", "any");
	// Source types are bits: 1 monitor, 2 window, 3 either. The cursor is drawn into the picture
	// (2) only when wanted and offered: with modes 3, "--cursor 1" gives 2; with modes 1 it gives
	// 1, hidden.
	source_request request = {
		session.handle,
		strcmp(kind, "monitor") == 0 ? 1u : strcmp(kind, "window") == 0 ? 2u : 3u,
		strcmp(cursor, "1") == 0 && (modes & 2) ? 2u : 1u,
		arg(argc, argv, "--token", nullptr),
	};
	g_autoptr(GVariant) selected = nullptr;
	// A GError must be null before it is passed on again.
	g_clear_error(&error);
	result = portal_request(screencast, "SelectSources", select_sources_args, &request, &selected, &error);
	if (result == -2) {
		close_session();
		return 0;
	}
	if (result == 1) {
		emit("{\"state\":\"cancelled\"}");
		return 0;
	}
	if (result != 0) {
		emit_error("native", "The desktop refused the recording source.");
		return 2;
	}

	g_autoptr(GVariant) started = nullptr;
	g_clear_error(&error);
	result = portal_request(screencast, "Start", start_args, session.handle, &started, &error);
	if (result == -2) {
		close_session();
		return 0;
	}
	if (result == 1) {
		emit("{\"state\":\"cancelled\"}");
		return 0;
	}
	// Reported apart from other failures, as a matter of permission.
	if (result == 2) {
		emit_error("permission", not_shared);
		return 2;
	}
	// The results are read only after success; a start that shares no stream counts as a failure
	// too.
	if (result != 0 || !read_streams(started, node)) {
		emit_error("native", not_shared);
		return 2;
	}

	*fd = open_remote();
	// -1 tells the caller to go on to the stream; open_remote has already printed the error line
	// otherwise.
	return *fd < 0 ? 2 : -1;
}
