/*
 * Connects the helper to the session bus and hands its state lines to the shared line writer;
 * open_bus must succeed before portal calls use `bus`.
 */
#include "capture/output.h"

#include "common/lines.h"

GDBusConnection *bus;

bool open_bus()
{
	bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
	// A bus that goes away ends a waiting request instead of the process.
	if (bus)
		g_dbus_connection_set_exit_on_close(bus, FALSE);
	return bus != nullptr;
}

void emit(const std::string &line)
{
	glimsel::put_line(line);
}

void emit_error(const char *code, const char *message)
{
	glimsel::put_line(glimsel::error_line(code, message));
}

std::string bus_message(const GError *error, const char *fallback)
{
	if (!error)
		return fallback;
	// Stripping rewrites the message in place, so it is done on a copy and the caller's const
	// error stays unchanged.
	g_autoptr(GError) copy = g_error_copy(error);
	g_dbus_error_strip_remote_error(copy);
	return copy->message && *copy->message ? copy->message : fallback;
}
