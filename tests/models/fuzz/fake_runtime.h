// A stand-in for the runtime's function table inside a fuzz target: a run
// checks its input tensor and answers with the output the fuzz input chose,
// and any one call can be made to fail. Values, statuses and descriptions
// are heap objects of their own, so a leak or a double release shows.
#pragma once

#include "ort_api.h"
#include "runtime.h"

#include <cstdlib>
#include <cstring>
#include <vector>

struct OrtStatus {
	char message[64];
};
struct OrtValue {
	float *data; // the caller's buffer for an input, the answer's for an output
	size_t count;
	bool output;
};
struct OrtTensorTypeAndShapeInfo {
	int unused;
};

namespace fake {

enum class Call { None, CreateTensor, Run, TypeAndShape, DimensionsCount, Dimensions, ElementCount, ElementType, MutableData };
constexpr int calls = 9;

struct Output {
	Call fail = Call::None;
	int type = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
	size_t rank = 0;
	int64_t dims[8] = {};
	std::vector<float> data; // its size is the element count
};

inline Output output;

inline OrtStatus *refuse(Call call)
{
	if (output.fail != call)
		return nullptr;
	auto *s = new OrtStatus;
	snprintf(s->message, sizeof s->message, "call %d refused\non two lines", static_cast<int>(call));
	return s;
}

inline const char *GetErrorMessage(const OrtStatus *s) { return s->message; }
inline void ReleaseStatus(OrtStatus *s) { delete s; }

inline OrtStatus *CreateTensorWithDataAsOrtValue(const OrtMemoryInfo *, void *data, size_t bytes,
						 const int64_t *shape, size_t rank, int type, OrtValue **out)
{
	if (OrtStatus *s = refuse(Call::CreateTensor))
		return s;
	// The runtime takes the caller's buffer as it is: its size must be the shape's.
	size_t count = 1;
	for (size_t i = 0; i < rank; i++) {
		if (shape[i] < 1)
			abort();
		count *= static_cast<size_t>(shape[i]);
	}
	if (rank != 4 || type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || bytes != count * sizeof(float))
		abort();
	// Both ends of the buffer, so that a short one shows.
	auto *floats = static_cast<float *>(data);
	volatile float ends = floats[0] + floats[count - 1];
	(void)ends;
	*out = new OrtValue{floats, count, false};
	return nullptr;
}

inline OrtStatus *Run(OrtSession *, const OrtRunOptions *, const char *const *names, const OrtValue *const *inputs,
		      size_t input_count, const char *const *output_names, size_t output_count, OrtValue **outputs)
{
	if (input_count != 1 || output_count != 1 || !names[0] || !output_names[0] || inputs[0]->output)
		abort();
	if (OrtStatus *s = refuse(Call::Run))
		return s;
	*outputs = new OrtValue{output.data.data(), output.data.size(), true};
	return nullptr;
}

inline void ReleaseValue(OrtValue *v) { delete v; }

inline OrtStatus *GetTensorTypeAndShape(const OrtValue *, OrtTensorTypeAndShapeInfo **out)
{
	if (OrtStatus *s = refuse(Call::TypeAndShape))
		return s;
	*out = new OrtTensorTypeAndShapeInfo;
	return nullptr;
}

inline void ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo *i) { delete i; }

inline OrtStatus *GetDimensionsCount(const OrtTensorTypeAndShapeInfo *, size_t *out)
{
	if (OrtStatus *s = refuse(Call::DimensionsCount))
		return s;
	*out = output.rank;
	return nullptr;
}

inline OrtStatus *GetDimensions(const OrtTensorTypeAndShapeInfo *, int64_t *dims, size_t length)
{
	if (OrtStatus *s = refuse(Call::Dimensions))
		return s;
	if (length != output.rank)
		abort();
	memcpy(dims, output.dims, length * sizeof *dims);
	return nullptr;
}

inline OrtStatus *GetTensorShapeElementCount(const OrtTensorTypeAndShapeInfo *, size_t *out)
{
	if (OrtStatus *s = refuse(Call::ElementCount))
		return s;
	*out = output.data.size();
	return nullptr;
}

inline OrtStatus *GetTensorElementType(const OrtTensorTypeAndShapeInfo *, int *out)
{
	if (OrtStatus *s = refuse(Call::ElementType))
		return s;
	*out = output.type;
	return nullptr;
}

inline OrtStatus *GetTensorMutableData(OrtValue *v, void **out)
{
	if (OrtStatus *s = refuse(Call::MutableData))
		return s;
	*out = v->data;
	return nullptr;
}

// Installs the table as the program's runtime.
inline void install()
{
	static OrtApi api{};
	api.GetErrorMessage = GetErrorMessage;
	api.ReleaseStatus = ReleaseStatus;
	api.CreateTensorWithDataAsOrtValue = CreateTensorWithDataAsOrtValue;
	api.Run = Run;
	api.ReleaseValue = ReleaseValue;
	api.GetTensorTypeAndShape = GetTensorTypeAndShape;
	api.ReleaseTensorTypeAndShapeInfo = ReleaseTensorTypeAndShapeInfo;
	api.GetDimensionsCount = GetDimensionsCount;
	api.GetDimensions = GetDimensions;
	api.GetTensorShapeElementCount = GetTensorShapeElementCount;
	api.GetTensorElementType = GetTensorElementType;
	api.GetTensorMutableData = GetTensorMutableData;
	rt.ort = &api;
}

} // namespace fake
