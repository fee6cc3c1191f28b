#include "capture/portal.h"

#include <unistd.h>

#include "capture/output.h"

const char portal_name[] = "org.freedesktop.portal.Desktop";
const char portal_path[] = "/org/freedesktop/portal/desktop";

struct portal_reply {
	GMainLoop *loop;
	guint32 response;
	GVariant *results;
	bool responded;
	const char *path; // the Request object
};

// The requests of this process.
static struct {
	gint32 token_counter;  // number of the last request made
	portal_reply *waiting; // the request waiting now, or null
	bool left;             // set once the caller has left
} requests;

void request_options(GVariantBuilder *options, const char *token)
{
	g_variant_builder_init(options, G_VARIANT_TYPE_VARDICT);
	g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token));
}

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

void portal_leave()
{
	requests.left = true;
	if (!requests.waiting || requests.waiting->responded)
		return;
	// Not waited for: the process is about to end, so only sent.
	g_dbus_connection_call(bus, portal_name, requests.waiting->path, "org.freedesktop.portal.Request", "Close",
			       nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
	g_dbus_connection_flush_sync(bus, nullptr, nullptr);
	g_main_loop_quit(requests.waiting->loop);
}

gint64 portal_request(const char *interface, const char *method, portal_args build,
		      const void *argument, GVariant **results_out, GError **error_out)
{
	if (requests.left)
		return -2;
	requests.token_counter++;
	g_autofree char *token = g_strdup_printf("glimsel%d_%d", (int)getpid(), requests.token_counter);
	g_autofree char *sender = g_strdup(g_dbus_connection_get_unique_name(bus) + 1);
	g_strdelimit(sender, ".", '_');
	g_autofree char *path =
		g_strdup_printf("/org/freedesktop/portal/desktop/request/%s/%s", sender, token);

	portal_reply reply = {g_main_loop_new(nullptr, FALSE), 2, nullptr, false, nullptr};
	guint subscription = g_dbus_connection_signal_subscribe(
		bus, portal_name, "org.freedesktop.portal.Request", "Response", path, nullptr,
		G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &reply, nullptr);

	GVariant *call = g_dbus_connection_call_sync(bus, portal_name, portal_path, interface, method,
						     build(token, argument), G_VARIANT_TYPE("(o)"),
						     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error_out);
	gint64 result = -1;
	if (call) {
		// The Request object as the portal names it, for a Close.
		g_autofree char *handle = nullptr;
		g_variant_get(call, "(o)", &handle);
		g_variant_unref(call);
		reply.path = handle;
		// Watched only now: a portal started by the call owns its name by now.
		guint watch = g_bus_watch_name_on_connection(bus, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
							     nullptr, on_portal_vanished, &reply, nullptr);
		requests.waiting = &reply;
		g_main_loop_run(reply.loop);
		requests.waiting = nullptr;
		g_bus_unwatch_name(watch);
		if (requests.left && !reply.responded) {
			g_clear_pointer(&reply.results, g_variant_unref);
			result = -2;
		} else {
			if (!reply.results)
				reply.results = g_variant_ref_sink(
					g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
			*results_out = reply.results;
			result = reply.response;
		}
	}
	g_dbus_connection_signal_unsubscribe(bus, subscription);
	g_main_loop_unref(reply.loop);
	return result;
}

GVariant *portal_call(const char *object, const char *interface, const char *method,
		      GVariant *parameters, const GVariantType *reply_type, int timeout,
		      GUnixFDList **fds_out, GError **error_out)
{
	if (!fds_out)
		return g_dbus_connection_call_sync(bus, portal_name, object, interface, method, parameters,
						   reply_type, G_DBUS_CALL_FLAGS_NONE, timeout, nullptr,
						   error_out);
	return g_dbus_connection_call_with_unix_fd_list_sync(bus, portal_name, object, interface, method,
							     parameters, reply_type, G_DBUS_CALL_FLAGS_NONE,
							     timeout, nullptr, fds_out, nullptr, error_out);
}
