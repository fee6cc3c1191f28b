// glimsel-text: runs the text reader's detection and recognition models on
// float tensors that the host writes to files, one request per input line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime.h"
#include "common/io.h"

namespace {

// At most 2^26 floats means an input buffer of at most 2^28 bytes, 256 MiB.
constexpr int64_t max_dimension = 8192;
constexpr int64_t max_elements = int64_t{1} << 26;

const startup_texts texts = {
	"Usage: glimsel-text <detect.onnx> <recognize.onnx> [threads]",
	"Glimsel could not find its text reader.",
	"Glimsel's text reader is missing a file. Reinstall Glimsel to repair it.",
	"Glimsel's text reader is the wrong version. Reinstall Glimsel to repair it.",
};

// Filled once by main before the first request. Requests point into it, and shutdown releases what
// it holds.
struct text_state {
	model detect;
	model recognize;
};

text_state text;

// Borrows everything: m points into text, and input and output point into the line buffer, so a
// request is only good until the next line is read.
struct request {
	model *m;
	const char *input;
	size_t input_length;
	int64_t shape[4];
	const char *output;
	size_t output_length;
};

// The rank must be checked against the 8 places in dims before they are filled; count is in
// elements, not bytes.
struct answer {
	size_t rank;
	int64_t dims[8];
	size_t count;
};

bool is_space(char c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

// White space, a sign, decimal digits. Values past any limit saturate.
bool read_number(const char *&p, const char *end, int64_t &out)
{
	while (p < end && is_space(*p))
		p++;
	bool negative = false;
	if (p < end && (*p == '+' || *p == '-'))
		negative = *p++ == '-';
	if (p == end || !is_digit(*p))
		return false;
	int64_t value = 0;
	// Digits past the cap are still consumed, so p ends after the whole number. The last step
	// starts below 10^12, so value stays below 10^13: no overflow, yet far above max_dimension,
	// and check_shape refuses it.
	for (; p < end && is_digit(*p); p++)
		if (value < 1'000'000'000'000)
			value = value * 10 + (*p - '0');
	out = negative ? -value : value;
	return true;
}

// Four numbers joined by 'x'; anything after the fourth is ignored.
bool read_shape(const char *p, const char *end, int64_t shape[4])
{
	// "1x3x48x320" gives {1, 3, 48, 320}. White space may precede a number, since read_number
	// skips it, but not an 'x'.
	for (int i = 0; i < 4; i++) {
		if (i > 0) {
			if (p == end || *p != 'x')
				return false;
			p++;
		}
		if (!read_number(p, end, shape[i]))
			return false;
	}
	return true;
}

bool field_is(const char *field, size_t length, const char *word)
{
	return length == strlen(word) && memcmp(field, word, length) == 0;
}

// Splits the line at its first three TABs; the fourth field is the rest.
bool parse_request(char *line, size_t length, request &r)
{
	char *field[4] = {line};
	size_t size[4] = {};
	char *end = line + length;
	int count = 0;
	while (count < 3) {
		// Searches by length, not up to a NUL: a NUL byte inside a path stays within its counted
		// size, where open_field finds it and refuses the path.
		auto *tab = static_cast<char *>(memchr(field[count], '\t', static_cast<size_t>(end - field[count])));
		if (!tab)
			break;
		size[count] = static_cast<size_t>(tab - field[count]);
		*tab = '\0';
		field[++count] = tab + 1;
	}
	// The last field found runs to the end of the line, so an output path may itself contain TABs.
	size[count] = static_cast<size_t>(end - field[count]);
	if (count < 3)
		return false;

	if (field_is(field[0], size[0], "detect"))
		r.m = &text.detect;
	else if (field_is(field[0], size[0], "recognize"))
		r.m = &text.recognize;
	else
		return false;
	if (!read_shape(field[2], field[2] + size[2], r.shape))
		return false;
	r.input = field[1];
	r.input_length = size[1];
	r.output = field[3];
	r.output_length = size[3];
	return true;
}

bool check_shape(const request &r, size_t &count)
{
	for (int64_t d : r.shape)
		if (d < 1 || d > max_dimension)
			return say("The picture is not a size Glimsel can read.");
	// The limit on each side comes first so that this product cannot overflow: 8192^4 is 2^52.
	// 1x3x4096x4096 has 50,331,648 elements and passes; 1x3x8192x8192 has 201,326,592 and is
	// refused.
	int64_t n = r.shape[0] * r.shape[1] * r.shape[2] * r.shape[3];
	if (n > max_elements)
		return say("The picture is too large to read.");
	count = static_cast<size_t>(n);
	return true;
}

// Reads the input file into a buffer of its own, runs the model on it in
// place and frees the buffer; on success *output holds the runtime's value.
bool run_model(const request &r, size_t count, OrtValue **output)
{
	size_t bytes = count * sizeof(float);
	void *data = malloc(bytes);
	if (!data)
		return say("There is not enough memory to read the text.");
	int fd = open_field(r.input, r.input_length, O_RDONLY);
	// Stays 0 when the open fails. As bytes is at least 4, a missing file and a short one then
	// take the same error path; bytes beyond the shape's size are not read.
	size_t got = 0;
	if (fd >= 0) {
		got = read_all(fd, data, bytes);
		close(fd);
	}
	if (got < bytes) {
		free(data);
		return say("Glimsel could not read the picture.");
	}

	// The input tensor uses data without copying it, so the buffer may be freed only after run_on
	// has returned, having released that tensor.
	bool ok = run_on(*r.m, data, bytes, r.shape, output);
	free(data);
	return ok;
}

bool read_description(const OrtTensorTypeAndShapeInfo *info, answer &a)
{
	if (failed(rt.ort->GetDimensionsCount(info, &a.rank)))
		return false;
	// Also keeps out rank 0, for which reply_ok would have no dimension to print.
	if (a.rank < 1 || a.rank > 8)
		return say("The text model gave an answer of a shape Glimsel cannot read.");
	if (failed(rt.ort->GetDimensions(info, a.dims, a.rank)))
		return false;
	if (failed(rt.ort->GetTensorShapeElementCount(info, &a.count)))
		return false;
	int type = 0;
	if (failed(rt.ort->GetTensorElementType(info, &type)))
		return false;
	// save counts on this when it sizes the file as count times sizeof(float).
	if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
		return say("The text model gave an answer of a kind Glimsel cannot read.");
	return true;
}

bool describe(const OrtValue *output, answer &a)
{
	OrtTensorTypeAndShapeInfo *info = nullptr;
	if (failed(rt.ort->GetTensorTypeAndShape(output, &info)))
		return false;
	// The checks sit in their own function so that its early returns still lead to the release
	// below.
	bool ok = read_description(info, a);
	rt.ort->ReleaseTensorTypeAndShapeInfo(info);
	return ok;
}

bool save(const request &r, OrtValue *output, const answer &a)
{
	// This pointer belongs to output, so serve releases the value only after save returns.
	void *data = nullptr;
	if (failed(rt.ort->GetTensorMutableData(output, &data)))
		return false;
	int fd = open_field(r.output, r.output_length, O_WRONLY | O_CREAT | O_TRUNC);
	if (fd < 0)
		return say("Glimsel could not save what it read.");
	bool written = glimsel::write_all(fd, data, a.count * sizeof(float));
	// Closed even after a failed write, and its result counts because a delayed write error may
	// only show up here.
	bool closed = close(fd) == 0;
	if (!written || !closed)
		return say("Glimsel could not save what it read.");
	return true;
}

void reply_ok(const answer &a)
{
	char line[128];
	size_t used = 0;
	// For dims {1, 1, 960, 960} the line is "ok 1x1x960x960". snprintf returns the length it
	// wanted, so used can pass the end of the buffer; the loop condition then stops before the
	// remaining size wraps around.
	for (size_t i = 0; i < a.rank && used < sizeof line - 1; i++) {
		int n = snprintf(line + used, sizeof line - used, i == 0 ? "ok %lld" : "x%lld",
				 static_cast<long long>(a.dims[i]));
		if (n < 0)
			break;
		used += static_cast<size_t>(n);
	}
	reply(line);
}

// Each path through here sends one reply line, and a failed request does not end the loop in
// serve_lines.
void serve(char *line, size_t length)
{
	request r{};
	if (!parse_request(line, length, r)) {
		reply("error Bad request.");
		return;
	}
	size_t count = 0;
	OrtValue *output = nullptr;
	// The order matters: check_shape sets the count that run_model sizes its buffer with.
	if (!check_shape(r, count) || !run_model(r, count, &output)) {
		reply_error(rt.message);
		return;
	}
	answer a{};
	bool ok = describe(output, a) && save(r, output, a);
	rt.ort->ReleaseValue(output);
	if (ok)
		reply_ok(a);
	else
		reply_error(rt.message);
}

// The environment goes last, after the sessions that were opened in it.
void shutdown()
{
	rt.ort->ReleaseMemoryInfo(rt.memory);
	rt.allocator->Free(rt.allocator, text.detect.input_name);
	rt.allocator->Free(rt.allocator, text.detect.output_name);
	rt.allocator->Free(rt.allocator, text.recognize.input_name);
	rt.allocator->Free(rt.allocator, text.recognize.output_name);
	rt.ort->ReleaseSession(text.detect.session);
	rt.ort->ReleaseSession(text.recognize.session);
	rt.ort->ReleaseEnv(rt.env);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		fail(texts.usage);
	int threads = thread_count(argc, argv, 3);
	// Has to precede the first use of rt.ort; the environment and allocator are in turn needed by
	// open_model. Readiness is announced only after both models are open.
	load_runtime(texts);
	check(rt.ort->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "glimsel-text", &rt.env));
	check(rt.ort->GetAllocatorWithDefaultOptions(&rt.allocator));
	text.detect = open_model(rt.env, rt.allocator, argv[1], threads);
	text.recognize = open_model(rt.env, rt.allocator, argv[2], threads);
	make_memory_info();
	say_ready();

	// Returns at the end of input, which is how the host ends the program normally.
	serve_lines(serve);
	shutdown();
	return 0;
}
