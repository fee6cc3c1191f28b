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

// The same for memory that stays unchanged while the stream holds it: where
// the stream is a pipe its pages are lent (vmsplice), not copied. It is
// given back (release(data)) by a later return_lent once the host has read
// the last of it, or by any later one when it was copied. A pipe is made as
// large as the system lets this user.
bool lend_out_vector(struct iovec *parts, size_t count, void (*release)(void *), void *data);

// Gives back what lend_out_vector holds and the host has read; true while
// some is still held. Also runs on a timer while anything is held.
bool return_lent();
