// What glimsel-text and glimsel-matte share: our own declarations of the part of
// ONNX Runtime's function table (version 23) that they use, the process-wide
// state, and the start-up, failure and line-reading routines.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

// ---- ONNX Runtime, as far as we use it ----

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;

// Leading fields only; the runtime hands these out.
struct OrtAllocator {
	uint32_t version;
	void *(*Alloc)(OrtAllocator *self, size_t size);
	void (*Free)(OrtAllocator *self, void *p);
	const OrtMemoryInfo *(*Info)(const OrtAllocator *self);
};

struct OrtApi;

struct OrtApiBase {
	const OrtApi *(*GetApi)(uint32_t version);
	const char *(*GetVersionString)();
};

constexpr uint32_t ORT_API_VERSION = 23;
constexpr int ORT_LOGGING_LEVEL_ERROR = 3;
constexpr int ORT_ENABLE_ALL = 99;
constexpr int OrtArenaAllocator = 1;
constexpr int OrtMemTypeDefault = 0;
constexpr int ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1;

// One 8-byte entry per function; gaps hold entries we never call.
struct OrtApi {
	void *gap0[2];
	const char *(*GetErrorMessage)(const OrtStatus *status);
	OrtStatus *(*CreateEnv)(int level, const char *logid, OrtEnv **out);
	void *gap4[3];
	OrtStatus *(*CreateSession)(const OrtEnv *env, const char *path,
				    const OrtSessionOptions *options, OrtSession **out);
	void *gap8[1];
	OrtStatus *(*Run)(OrtSession *session, const OrtRunOptions *run_options,
			  const char *const *input_names, const OrtValue *const *inputs,
			  size_t input_count, const char *const *output_names,
			  size_t output_count, OrtValue **outputs);
	OrtStatus *(*CreateSessionOptions)(OrtSessionOptions **out);
	void *gap11[6];
	OrtStatus *(*DisableMemPattern)(OrtSessionOptions *options);
	void *gap18[1];
	OrtStatus *(*DisableCpuMemArena)(OrtSessionOptions *options);
	void *gap20[3];
	OrtStatus *(*SetSessionGraphOptimizationLevel)(OrtSessionOptions *options, int level);
	OrtStatus *(*SetIntraOpNumThreads)(OrtSessionOptions *options, int threads);
	void *gap25[11];
	OrtStatus *(*SessionGetInputName)(const OrtSession *session, size_t index,
					  OrtAllocator *allocator, char **out);
	OrtStatus *(*SessionGetOutputName)(const OrtSession *session, size_t index,
					   OrtAllocator *allocator, char **out);
	void *gap38[11];
	OrtStatus *(*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo *info, void *data,
						     size_t data_bytes, const int64_t *shape,
						     size_t shape_len, int element_type,
						     OrtValue **out);
	void *gap50[1];
	OrtStatus *(*GetTensorMutableData)(OrtValue *value, void **out);
	void *gap52[8];
	OrtStatus *(*GetTensorElementType)(const OrtTensorTypeAndShapeInfo *info, int *out);
	OrtStatus *(*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo *info, size_t *out);
	OrtStatus *(*GetDimensions)(const OrtTensorTypeAndShapeInfo *info, int64_t *dims,
				    size_t dims_len);
	void *gap63[1];
	OrtStatus *(*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo *info,
						 size_t *out);
	OrtStatus *(*GetTensorTypeAndShape)(const OrtValue *value,
					    OrtTensorTypeAndShapeInfo **out);
	void *gap66[3];
	OrtStatus *(*CreateCpuMemoryInfo)(int allocator_type, int mem_type, OrtMemoryInfo **out);
	void *gap70[8];
	OrtStatus *(*GetAllocatorWithDefaultOptions)(OrtAllocator **out);
	void *gap79[13];
	void (*ReleaseEnv)(OrtEnv *env);
	void (*ReleaseStatus)(OrtStatus *status);
	void (*ReleaseMemoryInfo)(OrtMemoryInfo *info);
	void (*ReleaseSession)(OrtSession *session);
	void (*ReleaseValue)(OrtValue *value);
	void *gap97[2];
	void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo *info);
	void (*ReleaseSessionOptions)(OrtSessionOptions *options);
};

#define ORT_ENTRY(name, index) \
	static_assert(offsetof(OrtApi, name) == (index) * sizeof(void *), #name)
ORT_ENTRY(GetErrorMessage, 2);
ORT_ENTRY(CreateEnv, 3);
ORT_ENTRY(CreateSession, 7);
ORT_ENTRY(Run, 9);
ORT_ENTRY(CreateSessionOptions, 10);
ORT_ENTRY(DisableMemPattern, 17);
ORT_ENTRY(DisableCpuMemArena, 19);
ORT_ENTRY(SetSessionGraphOptimizationLevel, 23);
ORT_ENTRY(SetIntraOpNumThreads, 24);
ORT_ENTRY(SessionGetInputName, 36);
ORT_ENTRY(SessionGetOutputName, 37);
ORT_ENTRY(CreateTensorWithDataAsOrtValue, 49);
ORT_ENTRY(GetTensorMutableData, 51);
ORT_ENTRY(GetTensorElementType, 60);
ORT_ENTRY(GetDimensionsCount, 61);
ORT_ENTRY(GetDimensions, 62);
ORT_ENTRY(GetTensorShapeElementCount, 64);
ORT_ENTRY(GetTensorTypeAndShape, 65);
ORT_ENTRY(CreateCpuMemoryInfo, 69);
ORT_ENTRY(GetAllocatorWithDefaultOptions, 78);
ORT_ENTRY(ReleaseEnv, 92);
ORT_ENTRY(ReleaseStatus, 93);
ORT_ENTRY(ReleaseMemoryInfo, 94);
ORT_ENTRY(ReleaseSession, 95);
ORT_ENTRY(ReleaseValue, 96);
ORT_ENTRY(ReleaseTensorTypeAndShapeInfo, 99);
ORT_ENTRY(ReleaseSessionOptions, 100);
#undef ORT_ENTRY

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

inline runtime rt;

// ---- Start-up ----

[[noreturn]] inline void fail(const char *message)
{
	printf("error %s\n", message);
	fflush(stdout);
	_exit(1);
}

// True when a runtime call failed; its message then sits in buffer (512 bytes),
// cut to 511 bytes and on one line, and the status is released.
inline bool failed(OrtStatus *status, char *buffer = rt.message)
{
	if (!status)
		return false;
	const char *text = rt.ort->GetErrorMessage(status);
	size_t n = text ? strnlen(text, 511) : 0;
	memcpy(buffer, text ? text : "", n);
	buffer[n] = '\0';
	for (size_t i = 0; i < n; i++)
		if (buffer[i] == '\n' || buffer[i] == '\r')
			buffer[i] = ' ';
	rt.ort->ReleaseStatus(status);
	return true;
}

inline void check(OrtStatus *status)
{
	if (failed(status))
		fail(rt.message);
}

// Puts a fixed sentence into the message buffer; gives false for the caller to return.
inline bool say(const char *sentence)
{
	snprintf(rt.message, sizeof rt.message, "%s", sentence);
	return false;
}

// Decimal, like atoi: white space, a sign, digits; anything else ends it.
inline int thread_count(int argc, char **argv, int index)
{
	if (argc <= index)
		return 0;
	return static_cast<int>(strtol(argv[index], nullptr, 10));
}

// Loads libonnxruntime.so.1 from the directory of our own executable file.
inline void load_runtime(const startup_texts &texts)
{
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
	rt.ort = base ? base->GetApi(ORT_API_VERSION) : nullptr;
	if (!rt.ort)
		fail(texts.version);
}

inline OrtSessionOptions *session_options(int threads)
{
	OrtSessionOptions *options = nullptr;
	check(rt.ort->CreateSessionOptions(&options));
	if (threads > 0)
		check(rt.ort->SetIntraOpNumThreads(options, threads));
	check(rt.ort->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
	return options;
}

// Makes the session and releases the options whatever the outcome; a model
// that cannot be opened ends the process with status 2.
inline OrtSession *create_session(OrtEnv *environment, const char *path, OrtSessionOptions *options)
{
	OrtSession *session = nullptr;
	OrtStatus *status = rt.ort->CreateSession(environment, path, options, &session);
	rt.ort->ReleaseSessionOptions(options);
	if (failed(status)) {
		printf("error model %s\n", rt.message);
		fflush(stdout);
		_exit(2);
	}
	return session;
}

inline void name_model(model &m, OrtAllocator *allocator)
{
	check(rt.ort->SessionGetInputName(m.session, 0, allocator, &m.input_name));
	check(rt.ort->SessionGetOutputName(m.session, 0, allocator, &m.output_name));
}

inline model open_model(OrtEnv *environment, OrtAllocator *allocator, const char *path, int threads)
{
	model m{};
	m.session = create_session(environment, path, session_options(threads));
	name_model(m, allocator);
	return m;
}

inline void make_memory_info()
{
	check(rt.ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rt.memory));
}

inline void say_ready()
{
	fputs("ready\n", stdout);
	fflush(stdout);
}

// ---- Service ----

// Wraps data (a float tensor of the given four dimensions) as the model's one
// input and runs it; on success *output holds the runtime's value.
inline bool run_on(const model &m, void *data, size_t bytes, const int64_t shape[4],
		   OrtValue **output)
{
	OrtValue *input = nullptr;
	if (failed(rt.ort->CreateTensorWithDataAsOrtValue(rt.memory, data, bytes, shape, 4,
							   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &input)))
		return false;
	const char *input_name = m.input_name;
	const char *output_name = m.output_name;
	OrtStatus *status = rt.ort->Run(m.session, nullptr, &input_name, &input, 1,
					&output_name, 1, output);
	rt.ort->ReleaseValue(input);
	return !failed(status);
}

// Reads the next request into rt.line: at most 8191 bytes (a longer line
// arrives in pieces), cut at its first carriage return or line feed. Gives the
// length, which counts any NUL bytes, or -1 at the end of input.
inline long read_line()
{
	size_t n = 0;
	for (;;) {
		if (n == sizeof rt.line - 1)
			break;
		int c = getchar_unlocked();
		if (c == EOF) {
			if (n == 0)
				return -1;
			break;
		}
		if (c == '\n')
			break;
		rt.line[n++] = static_cast<char>(c);
	}
	rt.line[n] = '\0';
	if (char *cr = static_cast<char *>(memchr(rt.line, '\r', n))) {
		*cr = '\0';
		n = static_cast<size_t>(cr - rt.line);
	}
	return static_cast<long>(n);
}

inline void reply(const char *text)
{
	fputs(text, stdout);
	fputc('\n', stdout);
	fflush(stdout);
}

inline void reply_error(const char *message)
{
	printf("error %s\n", message);
	fflush(stdout);
}

// A field that holds a NUL byte names no file.
inline int open_field(const char *path, size_t length, int flags)
{
	if (memchr(path, '\0', length))
		return -1;
	return open(path, flags | O_CLOEXEC, 0666);
}

// Reads up to size bytes; gives how many arrived.
inline size_t read_all(int fd, void *data, size_t size)
{
	size_t done = 0;
	while (done < size) {
		ssize_t n = read(fd, static_cast<char *>(data) + done, size - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	return done;
}

inline bool write_all(int fd, const void *data, size_t size)
{
	size_t done = 0;
	while (done < size) {
		ssize_t n = write(fd, static_cast<const char *>(data) + done, size - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += static_cast<size_t>(n);
	}
	return true;
}
