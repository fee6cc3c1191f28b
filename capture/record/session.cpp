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
#include "common/json.h"
#include "common/options.h"

using glimsel::arg;

// What the session keeps from the portal (main thread only).
static struct {
	int32_t fps;            // 1..120, from --fps
	char *handle;           // the session object path, or null
	char *restore_token;    // from Start, or null
	source_type source;     // of the first stream
	int32_t x, y;           // place of the first stream on the desktop
	int32_t width, height;
	bool placed;            // both position and size were reported
	bool closed;            // the desktop ended the session, or the portal left
} session = {30, nullptr, nullptr, source_unknown, 0, 0, 0, 0, false, false};

static const char screencast[] = "org.freedesktop.portal.ScreenCast";
static const char recording_stream_failed[] = "The recording stream could not be opened.";
static const char not_shared[] = "The desktop did not share a screen or window.";

// The argument of select_sources_args.
struct source_request {
	const char *session_handle;
	guint32 types;          // source_type bits
	cursor_mode cursor;
	const char *token;      // the restore token asked for, or null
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
	g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(request->cursor));
	if (request->token) {
		g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persist_until_revoked));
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

// The cursor modes the portal offers (bits); hidden only when it cannot say.
static guint32 cursor_modes()
{
	g_autoptr(GVariant) reply =
		portal_call(portal_path, "org.freedesktop.DBus.Properties", "Get",
			    g_variant_new("(ss)", screencast, "AvailableCursorModes"), G_VARIANT_TYPE("(v)"),
			    -1, nullptr, nullptr);
	if (!reply)
		return cursor_hidden;
	g_autoptr(GVariant) value = nullptr;
	g_variant_get(reply, "(v)", &value);
	return g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value) : cursor_hidden;
}

// Keeps the restore token and the first stream's node id, source type and
// place; false when there is no stream.
static bool read_streams(GVariant *results, guint32 *node)
{
	g_autoptr(GVariant) token = g_variant_lookup_value(results, "restore_token", G_VARIANT_TYPE_STRING);
	if (token)
		session.restore_token = g_variant_dup_string(token, nullptr);
	g_autoptr(GVariant) streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
	if (!streams || g_variant_n_children(streams) == 0)
		return false;
	g_autoptr(GVariant) properties = nullptr;
	g_variant_get_child(streams, 0, "(u@a{sv})", node, &properties);
	guint32 source = source_unknown;
	g_variant_lookup(properties, "source_type", "u", &source);
	session.source = source == source_monitor || source == source_window || source == source_virtual
				 ? static_cast<source_type>(source)
				 : source_unknown;
	if (g_variant_lookup(properties, "position", "(ii)", &session.x, &session.y))
		session.placed = g_variant_lookup(properties, "size", "(ii)", &session.width, &session.height);
	return true;
}

// OpenPipeWireRemote: the session's PipeWire descriptor into *fd. False
// after the error line.
static bool open_remote(int *fd)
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
		return false;
	}
	gint32 index = -1;
	g_variant_get(reply, "(h)", &index);
	*fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
	if (*fd < 0)
		emit_error("native", recording_stream_failed);
	return *fd >= 0;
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

static gboolean on_pause_over(gpointer loop)
{
	g_main_loop_quit(static_cast<GMainLoop *>(loop));
	return G_SOURCE_REMOVE;
}

// Waits `ms` with the main context running, so the host's "quit" is heard.
static void pause_running(guint ms)
{
	GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
	g_timeout_add(ms, on_pause_over, loop);
	g_main_loop_run(loop);
	g_main_loop_unref(loop);
}

// A back-end that the bus has only just started (GNOME's, after it crashed)
// can fail the first CreateSession while it still sets itself up: the portal
// answers 2. That answer is asked again once, after this pause (ms), unless
// the portal itself has gone.
constexpr guint create_retry_pause = 500;

static bool portal_on_bus()
{
	g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
		bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
		g_variant_new("(s)", portal_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
		nullptr);
	gboolean owned = FALSE;
	if (reply)
		g_variant_get(reply, "(b)", &owned);
	return owned;
}

// CreateSession: the session's handle, and the watches that tell when it
// ends.
static session_start create_session()
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GVariant) created = nullptr;
	gint64 result = portal_request(screencast, "CreateSession", create_session_args, nullptr, &created,
				       &error);
	if (result == 2 && portal_on_bus()) {
		g_clear_pointer(&created, g_variant_unref);
		pause_running(create_retry_pause);
		result = portal_request(screencast, "CreateSession", create_session_args, nullptr, &created,
					&error);
	}
	if (result == -2)
		return session_start::ended;
	if (result == -1) {
		emit_error("unsupported",
			   bus_message(error, "The desktop has no screen recording portal.").c_str());
		return session_start::failed;
	}
	g_autoptr(GVariant) handle =
		result == 0 ? g_variant_lookup_value(created, "session_handle", G_VARIANT_TYPE_STRING) : nullptr;
	// Not an object path: nothing can be asked of it.
	if (!handle || !g_variant_is_object_path(g_variant_get_string(handle, nullptr))) {
		emit_error("native", "The desktop did not start a recording session.");
		return session_start::failed;
	}
	session.handle = g_variant_dup_string(handle, nullptr);
	g_dbus_connection_signal_subscribe(bus, portal_name, "org.freedesktop.portal.Session", "Closed",
					   session.handle, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
					   on_session_closed, nullptr, nullptr);
	g_bus_watch_name_on_connection(bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_portal_vanished,
				       nullptr, nullptr);
	return session_start::ready;
}

// The end of a request the user answers: cancelled (1) after its line, or
// left during it (the session closed); otherwise `ready`.
static session_start answered(gint64 result)
{
	if (result == -2) {
		close_session();
		return session_start::ended;
	}
	if (result == 1) {
		emit("{\"state\":\"cancelled\"}");
		return session_start::ended;
	}
	return session_start::ready;
}

// SelectSources with --source, --cursor and --token.
static session_start select_sources(int argc, char **argv)
{
	guint32 modes = cursor_modes();
	const char *cursor = arg(argc, argv, "--cursor", "1");
	const char *kind = arg(argc, argv, "--source", "any");
	source_request request = {
		session.handle,
		strcmp(kind, "monitor") == 0  ? (guint32)source_monitor
		: strcmp(kind, "window") == 0 ? (guint32)source_window
					      : (guint32)(source_monitor | source_window),
		strcmp(cursor, "1") == 0 && (modes & cursor_embedded) ? cursor_embedded : cursor_hidden,
		arg(argc, argv, "--token", nullptr),
	};
	g_autoptr(GError) error = nullptr;
	g_autoptr(GVariant) selected = nullptr;
	gint64 result =
		portal_request(screencast, "SelectSources", select_sources_args, &request, &selected, &error);
	session_start end = answered(result);
	if (end == session_start::ready && result != 0) {
		emit_error("native", "The desktop refused the recording source.");
		return session_start::failed;
	}
	return end;
}

// Start: the restore token and the first stream's node, source and place.
static session_start start_session(uint32_t *node)
{
	g_autoptr(GError) error = nullptr;
	g_autoptr(GVariant) started = nullptr;
	gint64 result = portal_request(screencast, "Start", start_args, session.handle, &started, &error);
	session_start end = answered(result);
	if (end != session_start::ready)
		return end;
	if (result == 2) {
		emit_error("permission", not_shared);
		return session_start::failed;
	}
	if (result != 0 || !read_streams(started, node)) {
		emit_error("native", not_shared);
		return session_start::failed;
	}
	return session_start::ready;
}

session_start open_session(int argc, char **argv, int *fd, uint32_t *node)
{
	session.fps = parse_fps(arg(argc, argv, "--fps", "30"));
	session_start end = create_session();
	if (end == session_start::ready)
		end = select_sources(argc, argv);
	if (end == session_start::ready)
		end = start_session(node);
	if (end == session_start::ready && !open_remote(fd))
		end = session_start::failed;
	return end;
}

int32_t session_fps()
{
	return session.fps;
}

bool session_closed()
{
	return session.closed;
}

std::string session_members()
{
	std::string members = "\"token\":\"";
	if (session.restore_token)
		glimsel::json_escape_to(members, session.restore_token);
	members += "\"";
	const char *source = session.source == source_monitor  ? "monitor"
			     : session.source == source_window  ? "window"
			     : session.source == source_virtual ? "virtual"
								: nullptr;
	if (source)
		members += std::string(",\"source\":\"") + source + "\"";
	if (session.placed && session.width > 0 && session.height > 0)
		members += ",\"place\":{\"x\":" + std::to_string(session.x) + ",\"y\":" + std::to_string(session.y) +
			   ",\"width\":" + std::to_string(session.width) +
			   ",\"height\":" + std::to_string(session.height) + "}";
	return members;
}
