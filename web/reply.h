// Reply and event lines, and whole writes on the protocol stream.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
