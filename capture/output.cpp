#include "capture/output.h"

#include <cstdio>

#include "common/json.h"

GDBusConnection *bus;

void emit(const std::string &line)
{
	fwrite(line.data(), 1, line.size(), stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

void emit_error(const char *code, const char *message)
{
	std::string line = "{\"state\":\"error\",\"code\":\"";
	line += code;
	line += "\",\"error\":\"";
	glimsel::json_escape_to(line, message);
	line += "\"}";
	emit(line);
}

std::string bus_message(const GError *error, const char *fallback)
{
	if (!error)
		return fallback;
	g_autoptr(GError) copy = g_error_copy(error);
	g_dbus_error_strip_remote_error(copy);
	return copy->message && *copy->message ? copy->message : fallback;
}
