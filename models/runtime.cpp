// Start-up of glimsel-text and glimsel-matte: loading the runtime, making the
// sessions, and the failures on the way.
#include "runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

// Brings a process to its ready line. load_runtime must come first, because sessions, names,
// memory info and the error handling in failed go through the function table it puts in rt.ort.
// Statuses pass through check or failed, which leave the text in a buffer, by default rt.message,
// and a start-up failure prints one error line and exits.
runtime rt;

[[noreturn]] void fail(const char *message)
{
	printf("error %s\n", message);
	fflush(stdout);
	// Skips exit handlers and stdio's own flush, hence the explicit fflush before it.
	_exit(1);
}

bool failed(OrtStatus *status, char *buffer)
{
	if (!status)
		return false;
	const char *text = rt.ort->GetErrorMessage(status);
	// At most 511 bytes, so the terminator still fits a 512-byte buffer.
	size_t n = text ? strnlen(text, 511) : 0;
	memcpy(buffer, text ? text : "", n);
	buffer[n] = '\0';
	for (size_t i = 0; i < n; i++)
		if (buffer[i] == '\n' || buffer[i] == '\r')
			buffer[i] = ' ';
	// The text belongs to the status, so it is released only after the copy.
	rt.ort->ReleaseStatus(status);
	return true;
}

void check(OrtStatus *status)
{
	if (failed(status))
		fail(rt.message);
}

bool say(const char *sentence)
{
	snprintf(rt.message, sizeof rt.message, "%s", sentence);
	return false;
}

int thread_count(int argc, char **argv, int index)
{
	if (argc <= index)
		return 0;
	return static_cast<int>(strtol(argv[index], nullptr, 10));
}

void load_runtime(const startup_texts &texts)
{
	// readlink adds no terminator; the limit leaves room in rt.line for one and for the library
	// name.
	ssize_t n = readlink("/proc/self/exe", rt.line, 4064);
	if (n <= 0)
		fail(texts.lost);
	rt.line[n] = '\0';
	char *slash = strrchr(rt.line, '/');
	if (!slash)
		fail(texts.lost);
	strcpy(slash + 1, "libonnxruntime.so.1");

	void *library = dlopen(rt.line, RTLD_NOW);
	if (!library)
		fail(texts.missing);
	auto get_api_base = reinterpret_cast<const OrtApiBase *(*)()>(dlsym(library, "OrtGetApiBase"));
	if (!get_api_base)
		fail(texts.missing);
	const OrtApiBase *base = get_api_base();
	// GetApi gives null when the library is too old for the API version compiled in.
	rt.ort = base ? base->GetApi(ORT_API_VERSION) : nullptr;
	if (!rt.ort)
		fail(texts.version);
}

OrtSessionOptions *session_options(int threads)
{
	OrtSessionOptions *options = nullptr;
	check(rt.ort->CreateSessionOptions(&options));
	// Zero or less, as from a missing argument, leaves the runtime's default.
	if (threads > 0)
		check(rt.ort->SetIntraOpNumThreads(options, threads));
	check(rt.ort->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
	return options;
}

OrtSession *create_session(OrtEnv *environment, const char *path, OrtSessionOptions *options)
{
	OrtSession *session = nullptr;
	OrtStatus *status = rt.ort->CreateSession(environment, path, options, &session);
	rt.ort->ReleaseSessionOptions(options);
	if (failed(status)) {
		printf("error model %s\n", rt.message);
		fflush(stdout);
		// Status 2 tells a model that cannot be opened from fail's 1.
		_exit(2);
	}
	return session;
}

void name_model(model &m, OrtAllocator *allocator)
{
	// The allocator provides these strings, so they must be freed through it.
	check(rt.ort->SessionGetInputName(m.session, 0, allocator, &m.input_name));
	check(rt.ort->SessionGetOutputName(m.session, 0, allocator, &m.output_name));
}

model open_model(OrtEnv *environment, OrtAllocator *allocator, const char *path, int threads)
{
	model m{};
	m.session = create_session(environment, path, session_options(threads));
	name_model(m, allocator);
	return m;
}

void make_memory_info()
{
	check(rt.ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt.memory));
}

void say_ready()
{
	fputs("ready\n", stdout);
	fflush(stdout);
}
