// Fuzzes glimsel-text's serving: the request lines on standard input, the
// tensor file a request names and the answer of the (fake) runtime. The input
// is 11 bytes that choose the answer (a call that fails, rank, element type,
// eight dimensions), 2 bytes of length and that many bytes of the file "in",
// then the lines. A request reading "in" and writing "out" must get exactly
// the reply and the file the answer gives; any other only one reply line.
#define main glimsel_text_main
#include "text.cpp"
#undef main

#include "fake_runtime.h"
#include "fuzz_io.h"

namespace fuzz {

std::string dims_text()
{
	std::string s = "ok ";
	for (size_t i = 0; i < fake::output.rank; i++)
		s += (i ? "x" : "") + std::to_string(fake::output.dims[i]);
	return s;
}

std::string refused(fake::Call call)
{
	return "error call " + std::to_string(static_cast<int>(call)) + " refused on two lines";
}

// The reply to a request that reads "in" (file_size bytes) and writes "out".
std::string expected(const request &r, size_t file_size)
{
	using fake::output;
	int64_t count = 1;
	for (int64_t d : r.shape) {
		if (d < 1 || d > 8192)
			return "error The picture is not a size Glimsel can read.";
		count *= d;
	}
	if (count > (int64_t{1} << 26))
		return "error The picture is too large to read.";
	if (file_size < static_cast<size_t>(count) * 4)
		return "error Glimsel could not read the picture.";
	for (fake::Call c : {fake::Call::CreateTensor, fake::Call::Run, fake::Call::TypeAndShape, fake::Call::DimensionsCount})
		if (output.fail == c)
			return refused(c);
	if (output.rank < 1 || output.rank > 8)
		return "error The text model gave an answer of a shape Glimsel cannot read.";
	for (fake::Call c : {fake::Call::Dimensions, fake::Call::ElementCount, fake::Call::ElementType})
		if (output.fail == c)
			return refused(c);
	if (output.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
		return "error The text model gave an answer of a kind Glimsel cannot read.";
	if (output.fail == fake::Call::MutableData)
		return refused(fake::Call::MutableData);
	return dims_text();
}

bool names(const request &r, const char *input, const char *output)
{
	return std::string(r.input, r.input_length) == input && std::string(r.output, r.output_length) == output;
}

void serve_one(char *line, size_t length, const std::string &file)
{
	size_t file_size = file.size();
	fuzz_io::write_file("in", file);
	std::string copy(line, length);
	request r{};
	bool parsed = parse_request(copy.data(), length, r);
	serve(line, length);
	std::string reply = fuzz_io::take_output();
	if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1)
		abort();
	reply.pop_back();
	if (!parsed) {
		if (reply != "error Bad request.")
			abort();
		return;
	}
	if (!names(r, "in", "out")) {
		if (reply.rfind("ok ", 0) != 0 && reply.rfind("error ", 0) != 0)
			abort();
		fuzz_io::clear_folder();
		return;
	}
	if (reply != expected(r, file_size)) {
		fprintf(stderr, "reply \"%s\", expected \"%s\"\n", reply.c_str(), expected(r, file_size).c_str());
		abort();
	}
	std::string saved;
	bool has = fuzz_io::read_file("out", saved);
	if (reply.rfind("ok", 0) == 0 &&
	    (!has || saved != std::string(reinterpret_cast<const char *>(fake::output.data.data()),
					  fake::output.data.size() * sizeof(float))))
		abort();
	unlink("out");
}

} // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool started = [] {
		fuzz_io::start();
		fake::install();
		text.detect = {nullptr, const_cast<char *>("x"), const_cast<char *>("y")};
		text.recognize = text.detect;
		return true;
	}();
	(void)started;
	uint8_t c[13] = {};
	memcpy(c, data, std::min(size, sizeof c));
	size_t used = std::min(size, sizeof c);
	fake::output.fail = static_cast<fake::Call>(c[0] % fake::calls);
	fake::output.rank = c[1] % 10;
	fake::output.type = c[2] < 128 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT : c[2];
	size_t count = 1;
	for (int i = 0; i < 8; i++) {
		fake::output.dims[i] = c[3 + i] % 5;
		if (static_cast<size_t>(i) < fake::output.rank)
			count *= static_cast<size_t>(fake::output.dims[i]);
	}
	fake::output.data.assign(count, 0.0f);
	for (size_t i = 0; i < count; i++)
		fake::output.data[i] = static_cast<float>(i) * 0.5f - 3.0f;

	size_t file_size = std::min<size_t>(c[11] | c[12] << 8, size - used);
	std::string file(reinterpret_cast<const char *>(data + used), file_size);
	used += file_size;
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
