// What glimsel-text and glimsel-matte share: the process-wide state and the
// start-up, failure and line-reading routines (runtime.cpp, service.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ort_api.h"

// ---- Process-wide state ----

struct model {
	OrtSession *session;
	char *input_name;
	char *output_name;
};

// The sentences a program prints when it cannot start.
struct startup_texts {
	const char *usage;
	const char *lost;
	const char *missing;
	const char *version;
};

struct runtime {
	const OrtApi *ort;
	OrtEnv *env;
	OrtAllocator *allocator;
	OrtMemoryInfo *memory;
	char message[512];
	char line[8192];
};

extern runtime rt;

// ---- Start-up (runtime.cpp) ----

// Prints "error MESSAGE" and ends the process with status 1.
[[noreturn]] void fail(const char *message);

// True when a runtime call failed; its message then sits in buffer (512 bytes),
// cut to 511 bytes and on one line, and the status is released.
bool failed(OrtStatus *status, char *buffer = rt.message);

// Ends the process through fail when a runtime call failed.
void check(OrtStatus *status);

// Puts a fixed sentence into the message buffer; gives false for the caller to return.
bool say(const char *sentence);

// Decimal, like atoi: white space, a sign, digits; anything else ends it.
int thread_count(int argc, char **argv, int index);

// Loads libonnxruntime.so.1 from the directory of our own executable file.
void load_runtime(const startup_texts &texts);

// Fresh session options with the thread count (when above 0) and every graph optimisation.
OrtSessionOptions *session_options(int threads);

// Makes the session and releases the options whatever the outcome; a model
// that cannot be opened ends the process with status 2.
OrtSession *create_session(OrtEnv *environment, const char *path, OrtSessionOptions *options);

// The names of the model's first input and first output.
void name_model(model &m, OrtAllocator *allocator);

model open_model(OrtEnv *environment, OrtAllocator *allocator, const char *path, int threads);
void make_memory_info();
void say_ready();

// ---- Service (service.cpp) ----

// Wraps data (a float tensor of the given four dimensions) as the model's one
// input and runs it; on success *output holds the runtime's value.
bool run_on(const model &m, void *data, size_t bytes, const int64_t shape[4], OrtValue **output);

// Reads the next request into rt.line: at most 8191 bytes (a longer line
// arrives in pieces), cut at its first carriage return or line feed. Gives the
// length, which counts any NUL bytes, or -1 at the end of input.
long read_line();

// Hands each request line that is not empty to `serve` until the end of input.
void serve_lines(void (*serve)(char *line, size_t length));

void reply(const char *text);
void reply_error(const char *message);

// Opens a request's path field at once, whatever the file (O_NONBLOCK and
// O_CLOEXEC added). -1 for a field that holds a NUL byte and for anything but a
// regular file or a folder; O_TRUNC empties only a regular file.
int open_field(const char *path, size_t length, int flags);

// Reads up to size bytes; gives how many arrived.
size_t read_all(int fd, void *data, size_t size);
