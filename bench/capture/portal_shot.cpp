// portal_shot: bare Screenshot requests through the desktop portal, the
// yardstick for glimsel-capture's own "screenshot".
//
//   portal_shot [N]   N non-interactive round trips (default 1) in one process;
//                     prints "trip MS" for each and "done URI" after the last.
// Exit 0, or 1 after an "error ..." line.
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Each round trip subscribes to the Response signal of its own request path, calls Screenshot on
// the session bus, then runs the main loop until the signal handler has stored the answer and
// quits it. The handler and the request share one static record, so trips run strictly one after
// another. The bus connection and the loop are made once, before the first trip's clock starts.
struct Shot {
	GDBusConnection *bus;
	GMainLoop *loop;
	guint32 response;
	GVariant *results;
};

static Shot shot;

static void on_response(GDBusConnection *, const char *, const char *, const char *, const char *,
			GVariant *parameters, gpointer)
{
	// The @ takes the dictionary whole, as a new reference that request() drops after reading the
	// URI.
	g_variant_get(parameters, "(u@a{sv})", &shot.response, &shot.results);
	g_main_loop_quit(shot.loop);
}

// One request, waited for like the helper does it; the URI or null.
static char *request(int number, GError **error)
{
	g_autofree char *token = g_strdup_printf("portalshot%d_%d", (int)getpid(), number);
	// The portal builds the request path from the caller's unique name without its colon and with
	// dots as underscores: ":1.42" becomes "1_42".
	g_autofree char *sender = g_strdup(g_dbus_connection_get_unique_name(shot.bus) + 1);
	g_strdelimit(sender, ".", '_');
	g_autofree char *path =
		g_strdup_printf("/org/freedesktop/portal/desktop/request/%s/%s", sender, token);
	// A non-zero start value, so that only a response that really carries 0 counts as success.
	shot.response = 2;
	shot.results = nullptr;
	// Subscribed before the call, so that a quick response is not lost. The handler is dispatched
	// from the main context, which the synchronous call does not run, so it cannot quit the loop
	// before the loop starts.
	guint sub = g_dbus_connection_signal_subscribe(
		shot.bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response",
		path, nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, nullptr, nullptr);
	GVariantBuilder options;
	g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
	g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
	g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
	GVariant *reply = g_dbus_connection_call_sync(
		shot.bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
		"org.freedesktop.portal.Screenshot", "Screenshot", g_variant_new("(sa{sv})", "", &options),
		G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
	char *uri = nullptr;
	if (reply) {
		g_variant_unref(reply);
		g_main_loop_run(shot.loop);
		// The lookup copies the string, so the URI outlives the results released below.
		if (shot.response == 0 && shot.results)
			g_variant_lookup(shot.results, "uri", "s", &uri);
		if (!uri)
			g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "response %u without a uri",
				    shot.response);
		g_clear_pointer(&shot.results, g_variant_unref);
	}
	g_dbus_connection_signal_unsubscribe(shot.bus, sub);
	return uri;
}

int main(int argc, char **argv)
{
	int count = argc > 1 ? atoi(argv[1]) : 1;
	g_autoptr(GError) error = nullptr;
	shot.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
	if (!shot.bus) {
		printf("error %s\n", error->message);
		return 1;
	}
	shot.loop = g_main_loop_new(nullptr, FALSE);
	g_autofree char *uri = nullptr;
	for (int i = 1; i <= count; i++) {
		g_free(uri);
		gint64 start = g_get_monotonic_time();
		uri = request(i, &error);
		if (!uri) {
			printf("error %s\n", error->message);
			return 1;
		}
		// A single trip prints only the "done" line; the clock's microseconds become milliseconds
		// here.
		if (count > 1)
			printf("trip %.3f\n", (double)(g_get_monotonic_time() - start) / 1000.0);
	}
	printf("done %s\n", uri);
	fflush(stdout);
	g_main_loop_unref(shot.loop);
	return 0;
}
