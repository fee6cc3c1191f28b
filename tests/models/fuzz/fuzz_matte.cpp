// Fuzzes glimsel-matte's serving: the request lines on standard input, the
// picture file a request names and the answer of the (fake) runtime. The
// input is 6 bytes (a call that fails; the picture's length: as given, exact,
// one byte short, one more or none; the answer's element count: one short, exact,
// one more or none; its element type; 2 bytes of length), that many bytes
// repeated to make the picture and the scores, then the lines. A request
// reading "in" and writing "out" must get exactly the reply and mask the
// answer gives; any other only one reply line.
#define main glimsel_matte_main
#include "matte.cpp"
#undef main

#include "fake_runtime.h"
#include "fuzz_io.h"

namespace fuzz {

std::string refused(fake::Call call)
{
	return "error call " + std::to_string(static_cast<int>(call)) + " refused on two lines";
}

std::string expected(size_t file_size)
{
	using fake::output;
	if (file_size < picture_bytes)
		return "error The picture was not the expected size.";
	for (fake::Call c : {fake::Call::CreateTensor, fake::Call::Run, fake::Call::TypeAndShape, fake::Call::ElementCount})
		if (output.fail == c)
			return refused(c);
	if (output.data.size() < pixels)
		return "error The background model gave an unexpected answer.";
	if (output.fail == fake::Call::ElementType)
		return refused(fake::Call::ElementType);
	if (output.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
		return "error The background model gave an answer of a kind Glimsel cannot read.";
	if (output.fail == fake::Call::MutableData)
		return refused(fake::Call::MutableData);
	return "ok";
}

void serve_one(char *line, size_t length, const std::string &file)
{
	fuzz_io::write_file("in", file);
	const char *tab = static_cast<const char *>(memchr(line, '\t', length));
	bool ours = tab && std::string_view(line, static_cast<size_t>(tab - line)) == "in" &&
		    std::string_view(tab + 1, static_cast<size_t>(line + length - tab - 1)) == "out";
	serve(line, length);
	std::string reply = fuzz_io::take_output();
	if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1)
		abort();
	reply.pop_back();
	if (!tab) {
		if (reply != "error Bad request.")
			abort();
		return;
	}
	if (!ours) {
		if (reply != "ok" && reply.rfind("error ", 0) != 0)
			abort();
		fuzz_io::clear_folder();
		return;
	}
	if (reply != expected(file.size())) {
		fprintf(stderr, "reply \"%s\", expected \"%s\"\n", reply.c_str(), expected(file.size()).c_str());
		abort();
	}
	std::string mask;
	if (reply == "ok" && (!fuzz_io::read_file("out", mask) || mask.size() != pixels))
		abort();
	unlink("out");
}

// `size` bytes of `seed` over and over (zeros for an empty seed).
std::string repeated(const uint8_t *seed, size_t length, size_t size)
{
	std::string s(size, '\0');
	for (size_t i = 0; length && i < size; i++)
		s[i] = static_cast<char>(seed[i % length]);
	return s;
}

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool started = [] {
		fuzz_io::start();
		fake::install();
		matte.net = {nullptr, const_cast<char *>("x"), const_cast<char *>("y")};
		matte.picture = static_cast<uint8_t *>(malloc(picture_bytes));
		matte.tensor = static_cast<float *>(malloc(tensor_bytes));
		matte.mask = static_cast<uint8_t *>(malloc(pixels));
		return true;
	}();
	(void)started;
	uint8_t c[6] = {};
	memcpy(c, data, std::min(size, sizeof c));
	size_t used = std::min(size, sizeof c);
	size_t length = std::min<size_t>(c[4] | c[5] << 8, size - used);
	const uint8_t *seed = data + used;
	used += length;

	fake::output.fail = static_cast<fake::Call>(c[0] % fake::calls);
	size_t counts[] = {pixels - 1, pixels, pixels + 1, 0};
	size_t count = counts[c[2] % 4];
	std::string scores = fuzz::repeated(seed, length, count * sizeof(float));
	fake::output.data.resize(count);
	memcpy(fake::output.data.data(), scores.data(), scores.size());
	fake::output.type = c[3] < 128 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : c[3];
	// Whole pictures are slow to serve: a quarter of the inputs make one.
	size_t sizes[] = {length, picture_bytes, picture_bytes - 1, picture_bytes + 1, length, length, length, 0};
	std::string file = fuzz::repeated(seed, length, sizes[c[1] % 8]);

	std::string lines(reinterpret_cast<const char *>(data + used), size - used);
	for (char &ch : lines)
		if (ch == '/')
			ch = '_';
	fuzz_io::set_input(lines.data(), lines.size());
	for (long n; (n = read_line()) >= 0;)
		if (n > 0)
			fuzz::serve_one(rt.line, static_cast<size_t>(n), file);
	fuzz_io::clear_folder();
	return 0;
}
