// Command lines: fields, ids, base64 texts, and dispatch to the page and
// its snapshots.
#pragma once

#include <glib.h>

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

// One command line, without its line end.
void handle_line(std::string_view line);
gboolean on_input(GIOChannel *channel, GIOCondition condition, gpointer data);
