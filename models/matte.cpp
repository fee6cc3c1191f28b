// glimsel-matte: runs the background-removal model on a 1024 x 1024 picture
// file and writes an 8-bit mask file, one request per input line.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime.h"
#include "common/io.h"
#ifdef GLIMSEL_BLOCKS
#include "blocks.h"
#endif

namespace {

constexpr size_t side = 1024;
constexpr size_t pixels = side * side;
constexpr size_t picture_bytes = pixels * 4;
constexpr size_t tensor_bytes = pixels * 3 * sizeof(float);
constexpr int64_t tensor_shape[4] = {1, 3, side, side};

constexpr float mean[3] = {0.485f, 0.456f, 0.406f};
constexpr float spread[3] = {0.229f, 0.224f, 0.225f};

const startup_texts texts = {
	"Usage: glimsel-matte <model.onnx> [threads]",
	"Glimsel could not find its background engine.",
	"Glimsel's background engine is missing a file. Reinstall Glimsel to repair it.",
	"Glimsel's background engine is the wrong version. Reinstall Glimsel to repair it.",
};

struct matte_state {
	model net;
	uint8_t *picture;
	float *tensor;
	uint8_t *mask;
};

matte_state matte;

// Without the runtime's arena, every run frees and re-obtains over a gigabyte of
// buffers; fresh mappings would fault it all in again. The large ones come
// from blocks.cpp, which keeps freed memory for the next run within a bound;
// glibc keeps the small ones in one heap that is never trimmed.
void keep_freed_memory()
{
	mallopt(M_MMAP_MAX, 0);
	mallopt(M_TRIM_THRESHOLD, INT_MAX);
	mallopt(M_ARENA_MAX, 1);
#ifdef GLIMSEL_BLOCKS
	blocks_start();
#endif
}

bool load_picture(const char *path, size_t length)
{
	int fd = open_field(path, length, O_RDONLY);
	if (fd < 0)
		return say("Glimsel could not read the picture.");
	size_t got = read_all(fd, matte.picture, picture_bytes);
	close(fd);
	if (got < picture_bytes)
		return say("The picture was not the expected size.");
	return true;
}

// Planes of red, green and blue; the fourth byte of a pixel is never read.
void normalise()
{
	for (size_t k = 0; k < 3; k++) {
		float *plane = matte.tensor + k * pixels;
		for (size_t j = 0; j < pixels; j++)
			plane[j] = (static_cast<float>(matte.picture[4 * j + k]) / 255.0f - mean[k]) / spread[k];
	}
}

bool read_description(const OrtTensorTypeAndShapeInfo *info)
{
	size_t count = 0;
	if (failed(rt.ort->GetTensorShapeElementCount(info, &count)))
		return false;
	if (count < pixels)
		return say("The background model gave an unexpected answer.");
	int type = 0;
	if (failed(rt.ort->GetTensorElementType(info, &type)))
		return false;
	if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
		return say("The background model gave an answer of a kind Glimsel cannot read.");
	return true;
}

bool check_output(const OrtValue *output)
{
	OrtTensorTypeAndShapeInfo *info = nullptr;
	if (failed(rt.ort->GetTensorTypeAndShape(output, &info)))
		return false;
	bool ok = read_description(info);
	rt.ort->ReleaseTensorTypeAndShapeInfo(info);
	return ok;
}

// The logistic function of each score, times 255, to the nearest byte (ties
// to even). A score that is not a number gives 0.
bool make_mask(OrtValue *output)
{
	void *data = nullptr;
	if (failed(rt.ort->GetTensorMutableData(output, &data)))
		return false;
	const float *score = static_cast<const float *>(data);
	for (size_t j = 0; j < pixels; j++) {
		float e = std::exp(-score[j]);
		float s = 1.0f / (1.0f + e);
		float v = s * 255.0f;
		matte.mask[j] = std::isnan(v) ? 0 : static_cast<uint8_t>(std::lrint(v));
	}
	return true;
}

bool save_mask(const char *path, size_t length)
{
	int fd = open_field(path, length, O_WRONLY | O_CREAT | O_TRUNC);
	if (fd < 0)
		return say("Glimsel could not save the mask.");
	bool written = glimsel::write_all(fd, matte.mask, pixels);
	bool closed = close(fd) == 0;
	if (!written || !closed)
		return say("Glimsel could not save the mask.");
	return true;
}

void serve(char *line, size_t length)
{
	auto *tab = static_cast<char *>(memchr(line, '\t', length));
	if (!tab) {
		reply("error Bad request.");
		return;
	}
	*tab = '\0';
	const char *mask_path = tab + 1;
	size_t mask_length = length - static_cast<size_t>(mask_path - line);

	if (!load_picture(line, static_cast<size_t>(tab - line))) {
		reply_error(rt.message);
		return;
	}
	normalise();
	OrtValue *output = nullptr;
	if (!run_on(matte.net, matte.tensor, tensor_bytes, tensor_shape, &output)) {
		reply_error(rt.message);
		return;
	}
	bool ok = check_output(output) && make_mask(output);
	rt.ort->ReleaseValue(output);
	if (ok && save_mask(mask_path, mask_length))
		reply("ok");
	else
		reply_error(rt.message);
}

void shutdown()
{
	free(matte.picture);
	free(matte.tensor);
	free(matte.mask);
	rt.ort->ReleaseMemoryInfo(rt.memory);
	rt.allocator->Free(rt.allocator, matte.net.input_name);
	rt.allocator->Free(rt.allocator, matte.net.output_name);
	rt.ort->ReleaseSession(matte.net.session);
	rt.ort->ReleaseEnv(rt.env);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		fail(texts.usage);
	int threads = thread_count(argc, argv, 2);
	keep_freed_memory();
	load_runtime(texts);
	check(rt.ort->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "glimsel-matte", &rt.env));

	OrtSessionOptions *options = session_options(threads);
	check(rt.ort->DisableCpuMemArena(options));
	check(rt.ort->DisableMemPattern(options));
	matte.net.session = create_session(rt.env, argv[1], options);

	check(rt.ort->GetAllocatorWithDefaultOptions(&rt.allocator));
	name_model(matte.net, rt.allocator);
	make_memory_info();

	matte.picture = static_cast<uint8_t *>(malloc(picture_bytes));
	matte.tensor = static_cast<float *>(malloc(tensor_bytes));
	matte.mask = static_cast<uint8_t *>(malloc(pixels));
	if (!matte.picture || !matte.tensor || !matte.mask)
		fail("There is not enough memory to remove the background.");
	say_ready();

	serve_lines(serve);
	shutdown();
	return 0;
}
