// Our own declarations of the part of ONNX Runtime's C interface (function
// table version 23) that glimsel-text and glimsel-matte use; the runtime is
// loaded at run time, never linked.
#pragma once

#include <cstddef>
#include <cstdint>

// Calls into ONNX Runtime go through a table of function pointers, reached by position.
// load_runtime gets an OrtApiBase from the loaded library, asks it for the OrtApi and keeps that
// in rt.ort for later calls. Most types here stay incomplete, since callers just hold pointers to
// them and hand them back. Entries that can fail return an OrtStatus, null on success, which
// failed() turns into a message and releases.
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
	// Takes the allocator itself as first argument; shutdown returns the model's input and output
	// names this way.
	void (*Free)(OrtAllocator *self, void *p);
	const OrtMemoryInfo *(*Info)(const OrtAllocator *self);
};

struct OrtApi;

struct OrtApiBase {
	// Null when the library does not offer the version asked for; load_runtime then ends the
	// process.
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
	// A gap is named after the first index it skips: gap4[3] stands for entries 4 to 6, so
	// CreateSession is 7. Calling entry 5 would mean splitting it into gap4[1], the new entry and
	// gap6[1].
	void *gap0[2];
	const char *(*GetErrorMessage)(const OrtStatus *status);
	OrtStatus *(*CreateEnv)(int level, const char *logid, OrtEnv **out);
	void *gap4[3];
	OrtStatus *(*CreateSession)(const OrtEnv *env, const char *path, const OrtSessionOptions *options,
				    OrtSession **out);
	void *gap8[1];
	// An output slot that is null on entry is filled with a new value, which the caller must
	// release; serve starts with null for this reason.
	OrtStatus *(*Run)(OrtSession *session, const OrtRunOptions *run_options,
			  const char *const *input_names, const OrtValue *const *inputs, size_t input_count,
			  const char *const *output_names, size_t output_count, OrtValue **outputs);
	OrtStatus *(*CreateSessionOptions)(OrtSessionOptions **out);
	void *gap11[6];
	OrtStatus *(*DisableMemPattern)(OrtSessionOptions *options);
	void *gap18[1];
	OrtStatus *(*DisableCpuMemArena)(OrtSessionOptions *options);
	void *gap20[3];
	OrtStatus *(*SetSessionGraphOptimizationLevel)(OrtSessionOptions *options, int level);
	OrtStatus *(*SetIntraOpNumThreads)(OrtSessionOptions *options, int threads);
	void *gap25[11];
	// The name is allocated from the given allocator and must be freed through the same one.
	OrtStatus *(*SessionGetInputName)(const OrtSession *session, size_t index, OrtAllocator *allocator,
					  char **out);
	OrtStatus *(*SessionGetOutputName)(const OrtSession *session, size_t index, OrtAllocator *allocator,
					   char **out);
	void *gap38[11];
	// The value uses data in place, without a copy, so the buffer must outlive it. data_bytes
	// counts bytes, shape_len dimensions.
	OrtStatus *(*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo *info, void *data, size_t data_bytes,
						     const int64_t *shape, size_t shape_len, int element_type,
						     OrtValue **out);
	void *gap50[1];
	// The pointer leads into the value's own memory, so serve builds the mask before ReleaseValue.
	OrtStatus *(*GetTensorMutableData)(OrtValue *value, void **out);
	void *gap52[8];
	OrtStatus *(*GetTensorElementType)(const OrtTensorTypeAndShapeInfo *info, int *out);
	OrtStatus *(*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo *info, size_t *out);
	OrtStatus *(*GetDimensions)(const OrtTensorTypeAndShapeInfo *info, int64_t *dims, size_t dims_len);
	void *gap63[1];
	OrtStatus *(*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo *info, size_t *out);
	// The caller owns the info and releases it, as check_output does even when the description is
	// refused.
	OrtStatus *(*GetTensorTypeAndShape)(const OrtValue *value, OrtTensorTypeAndShapeInfo **out);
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

// A wrong gap length would shift the entries after it and send calls to other functions; this
// stops the build instead. With 8-byte pointers, index 7 must lie at offset 56.
#define ORT_ENTRY(name, index) static_assert(offsetof(OrtApi, name) == (index) * sizeof(void *), #name)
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
