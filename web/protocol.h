// The protocol: command lines in, reply and event lines (and frame bytes) out.
#pragma once

#include <glib.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Fields = std::vector<std::string>;

// Trims the line and splits it at every single space into at most 6 fields;
// the last field keeps the rest of the line.
Fields split_fields(std::string_view line);

// Base-10 integer with an optional sign; no digits read as 0, out of range
// saturates.
int64_t parse_number(const std::string &text);

// Base64 text, decoded and cut at its first NUL byte.
std::string decode_text(const std::string &base64);

// "{"id":ID,"MEMBER":JSON}\n"
std::string reply_line(int64_t id, std::string_view member, std::string_view json);

void reply_ok(int64_t id);
void reply_error(int64_t id, std::string_view message);
void reply_value(int64_t id, std::string_view json);
void emit_event(const char *name);

// Writes bytes whole on the protocol stream; false (and the program ends)
// when the host no longer reads.
bool write_out(const char *data, size_t size);
bool write_out_vector(struct iovec *parts, size_t count);

void handle_line(std::string_view line);
gboolean on_input(GIOChannel *channel, GIOCondition condition, gpointer data);
