// Command lines: reading, fields, ids, base64 texts and dispatch.
#include "protocol.h"

#include "page.h"
#include "reply.h"
#include "script.h"
#include "snapshot.h"
#include "state.h"

#include <cstdlib>
#include <cstring>
#include <optional>

Fields split_fields(std::string_view line)
{
	// The copy gives g_strstrip a NUL-terminated buffer it may change; the view has neither
	// guarantee.
	g_autofree char *text = g_strndup(line.data(), line.size());
	g_strstrip(text);
	Fields fields;
	if (!*text)
		return fields;
	// Two spaces in a row make an empty field: "7 load  x" gives "7", "load", "" and "x".
	g_auto(GStrv) parts = g_strsplit(text, " ", 6);
	for (char **p = parts; *p; p++)
		fields.emplace_back(*p);
	return fields;
}

int64_t parse_number(const std::string &text)
{
	// Reading stops at the first character that is not a digit, so "12x" gives 12.
	long long n = std::strtoll(text.c_str(), nullptr, 10);
	return static_cast<int64_t>(n);
}

std::string decode_text(const std::string &base64)
{
	gsize size = 0;
	g_autofree guchar *bytes = g_base64_decode(base64.c_str(), &size);
	if (!bytes)
		return {};
	auto *start = reinterpret_cast<const char *>(bytes);
	// The size bounds the search, since the decoded bytes need not hold a NUL.
	return std::string(start, strnlen(start, size));
}

void handle_line(std::string_view line)
{
	Fields f = split_fields(line);
	// A blank line or a lone id is dropped without a reply.
	if (f.size() < 2)
		return;
	int64_t id = parse_number(f[0]);
	const std::string &command = f[1];
	if (command == "open") {
		std::optional<Viewport> size;
		// Both numbers must be there: "1 open 800" has three fields and passes no viewport.
		if (f.size() > 3)
			size = Viewport{parse_number(f[2]), parse_number(f[3])};
		std::optional<std::string> script;
		if (f.size() > 4)
			script = decode_text(f[4]);
		open_page(id, size, script);
	} else if (command == "load") {
		forget_snapshot();
		load_page(id, f.size() > 2 ? decode_text(f[2]) : std::string());
	} else if ((command == "eval" || command == "frame" || command == "preview") && web.stopped)
		reply_error(id, page_stopped);  // nothing to run or show until the next load
	else if (command == "eval") {
		forget_snapshot();
		// Without a script field the expression null runs.
		eval_script(id, f.size() > 2 ? decode_text(f[2]) : std::string("null"));
	} else if (command == "frame")
		snapshot(id, false);
	else if (command == "preview")
		snapshot(id, true);
	else if (command == "close") {
		reply_ok(id);
		end_program();
	} else
		reply_error(id, "Unknown command.");
}

gboolean on_input(GIOChannel *channel, GIOCondition, gpointer)
{
	while (!web.ended) {
		g_autofree char *line = nullptr;
		gsize size = 0, end = 0;
		g_autoptr(GError) error = nullptr;
		GIOStatus status = g_io_channel_read_line(channel, &line, &size, &end, &error);
		// No whole line has come yet: TRUE keeps the watch for more input.
		if (status == G_IO_STATUS_AGAIN)
			return TRUE;
		// End of input also lands here, but without an error, so it ends the program silently.
		if (status != G_IO_STATUS_NORMAL) {
			if (error)
				g_printerr("glimsel-web: cannot read commands: %s\n", error->message);
			break;
		}
		// `end` leaves out the line end that `size` counts: 7 against 8 for "5 close\n".
		handle_line(std::string_view(line, end));
	}
	end_program();
	return FALSE;
}
