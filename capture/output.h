// State lines on standard output and the session bus of the helper.
#pragma once

#include <gio/gio.h>

#include <string>

// Session-bus connection of "screenshot" and "record"; kept until exit.
extern GDBusConnection *bus;

// Connects `bus` to the session bus, which then never ends the process when
// it closes. False when there is none.
bool open_bus();

// Writes one line and a newline to standard output, then flushes.
void emit(const std::string &line);
// {"state":"error","code":CODE,"error":MESSAGE} with MESSAGE escaped.
void emit_error(const char *code, const char *message);
// The text of a bus error without GLib's "GDBus.Error:NAME: " prefix,
// or `fallback` when there is no text.
std::string bus_message(const GError *error, const char *fallback);
