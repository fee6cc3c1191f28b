// bare_run: times the runtime's Run alone, as a reference for the model runners.
//
// bare_run [--options text|matte|defaults] [--mallopt NAME=N,...] [--warmup N]
//          MODEL INPUT SHAPE THREADS RUNS
//
// Loads libonnxruntime.so.1 from its own directory the way glimsel-text and
// glimsel-matte do, opens MODEL with the chosen session options, reads the
// float tensor INPUT of SHAPE (like 1x3x960x960) once, then runs the model
// WARMUP + RUNS times on it. Only Run is timed. Options: "text" are those of
// glimsel-text, "matte" those of glimsel-matte (no CPU memory arena, no memory
// pattern), "defaults" set nothing but the thread count. --mallopt tunes
// glibc's allocator before the runtime is loaded (mmap_threshold,
// trim_threshold, top_pad, arena_max, mmap_max).
#include "runtime.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <vector>

namespace {

// Runs one model again and again on the same input and reports the time and minor page faults of
// each Run call. The arguments fill one global record that all later steps read, so they are
// parsed first. Allocator settings come next, then the runtime, the session and the input data.
// Warm-up runs are printed like the others but stay out of the median and the minimum.
struct bench {
	const char *options = "text";
	const char *mallopts = nullptr;
	int warmup = 1;
	const char *model_path;
	const char *input_path;
	int64_t shape[8];
	size_t rank;
	size_t count;
	int threads;
	int runs;
};

bench b;

const startup_texts texts = {
	"Usage: bare_run [--options text|matte|defaults] [--mallopt NAME=N,...] [--warmup N] "
	"MODEL INPUT SHAPE THREADS RUNS",
	"bare_run could not find its own path.",
	"bare_run could not load libonnxruntime.so.1 from its own directory.",
	"libonnxruntime.so.1 does not offer version 23 of its interface.",
};

double now_ms()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The key includes its colon, as in "VmHWM:"; strtol skips the blanks after it and stops before
// the unit. Returns -1 if the file does not open or no line starts with the key.
long status_kb(const char *key)
{
	FILE *f = fopen("/proc/self/status", "r");
	if (!f)
		return -1;
	char line[256];
	long value = -1;
	size_t n = strlen(key);
	while (fgets(line, sizeof line, f))
		if (!strncmp(line, key, n))
			value = strtol(line + n, nullptr, 10);
	fclose(f);
	return value;
}

// Counts for the whole process since its start, the runtime's threads included, so a caller takes
// the difference of two readings.
long minor_faults()
{
	rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_minflt;
}

// Fills rank, shape and count together: "1x3x960x960" gives rank 4 and 2764800 elements. A zero or
// negative dimension, a trailing x or any other separator is refused.
bool parse_shape(const char *text)
{
	b.rank = 0;
	b.count = 1;
	while (b.rank < 8) {
		char *end;
		long long d = strtoll(text, &end, 10);
		if (end == text || d <= 0)
			return false;
		b.shape[b.rank++] = d;
		b.count *= static_cast<size_t>(d);
		if (*end == '\0')
			return true;
		if (*end != 'x')
			return false;
		text = end + 1;
	}
	// Eight dimensions are stored and an x still followed the last one: too many for the array.
	return false;
}

void apply_mallopts(const char *list)
{
	static const struct {
		const char *name;
		int param;
	} params[] = {
		{"mmap_threshold", M_MMAP_THRESHOLD}, {"trim_threshold", M_TRIM_THRESHOLD},
		{"top_pad", M_TOP_PAD},		      {"arena_max", M_ARENA_MAX},
		{"mmap_max", M_MMAP_MAX},
	};
	char copy[512];
	// strtok writes into the string it splits, so it works on a copy and leaves the argument
	// intact.
	snprintf(copy, sizeof copy, "%s", list);
	for (char *item = strtok(copy, ","); item; item = strtok(nullptr, ",")) {
		char *eq = strchr(item, '=');
		if (!eq)
			fail("A --mallopt item is NAME=N.");
		*eq = '\0';
		// 0 can mean "not found" because glibc's parameter numbers in this table are all negative.
		int param = 0;
		for (const auto &p : params)
			if (!strcmp(p.name, item))
				param = p.param;
		if (!param)
			fail("Unknown --mallopt name.");
		// Base 0 also takes hexadecimal: 0x20000 is 131072.
		long value = strtol(eq + 1, nullptr, 0);
		if (mallopt(param, static_cast<int>(value)) != 1)
			fail("mallopt refused a value.");
		printf("mallopt %s=%ld\n", item, value);
	}
}

// "text" takes the shared session options as they are, and "matte" starts from the same ones and
// switches two memory features off. "defaults" starts from the runtime's own options, where a
// thread count of 0 or less leaves the runtime's choice in place.
OrtSessionOptions *make_options()
{
	if (!strcmp(b.options, "text"))
		return session_options(b.threads);
	if (!strcmp(b.options, "matte")) {
		OrtSessionOptions *options = session_options(b.threads);
		check(rt.ort->DisableCpuMemArena(options));
		check(rt.ort->DisableMemPattern(options));
		return options;
	}
	if (!strcmp(b.options, "defaults")) {
		OrtSessionOptions *options = nullptr;
		check(rt.ort->CreateSessionOptions(&options));
		if (b.threads > 0)
			check(rt.ort->SetIntraOpNumThreads(options, b.threads));
		return options;
	}
	fail("--options is text, matte or defaults.");
}

// The file is raw floats in the machine's byte order, with no header; 1x3x960x960 needs 11059200
// bytes.
std::vector<float> read_input()
{
	std::vector<float> data(b.count);
	int fd = open(b.input_path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		fail("The input file cannot be opened.");
	size_t got = read_all(fd, data.data(), b.count * sizeof(float));
	close(fd);
	if (got != b.count * sizeof(float))
		fail("The input file is shorter than its shape.");
	return data;
}

// One timed Run; the output is released after the clock stops.
double run_once(const model &m, std::vector<float> &data, long &faults)
{
	OrtValue *input = nullptr, *output = nullptr;
	// The tensor only wraps the vector's memory without copying it, so the data must stay alive
	// and unmoved until the input is released.
	check(rt.ort->CreateTensorWithDataAsOrtValue(rt.memory, data.data(), data.size() * sizeof(float),
						     b.shape, b.rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
						     &input));
	// The fault counter is read outside the two clock readings, so its system call does not add to
	// the time.
	long f0 = minor_faults();
	double t0 = now_ms();
	// A null output makes the runtime allocate the result itself, so that allocation is part of
	// the measured time and faults.
	OrtStatus *status = rt.ort->Run(m.session, nullptr, &m.input_name, &input, 1, &m.output_name, 1,
					&output);
	double t1 = now_ms();
	faults = minor_faults() - f0;
	rt.ort->ReleaseValue(input);
	// Checked only after both measurements are taken, and before the output is used.
	check(status);
	rt.ort->ReleaseValue(output);
	return t1 - t0;
}

int parse_args(int argc, char **argv)
{
	int i = 1;
	// Options come in pairs of name and value and must precede the five positional arguments; the
	// first argument without "--" ends them.
	for (; i + 1 < argc && !strncmp(argv[i], "--", 2); i += 2) {
		if (!strcmp(argv[i], "--options"))
			b.options = argv[i + 1];
		else if (!strcmp(argv[i], "--mallopt"))
			b.mallopts = argv[i + 1];
		else if (!strcmp(argv[i], "--warmup"))
			b.warmup = atoi(argv[i + 1]);
		else
			fail(texts.usage);
	}
	if (argc - i != 5)
		fail(texts.usage);
	b.model_path = argv[i];
	b.input_path = argv[i + 1];
	if (!parse_shape(argv[i + 2]))
		fail("SHAPE is positive dimensions joined by x, at most eight.");
	b.threads = thread_count(argc, argv, i + 3);
	b.runs = atoi(argv[i + 4]);
	if (b.runs < 1 || b.warmup < 0)
		fail("RUNS is at least 1 and --warmup at least 0.");
	return i;
}

} // namespace

int main(int argc, char **argv)
{
	parse_args(argc, argv);
	// Must come before the runtime is loaded, so that the runtime's own allocations already follow
	// these settings.
	if (b.mallopts)
		apply_mallopts(b.mallopts);
	load_runtime(texts);
	check(rt.ort->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "bare_run", &rt.env));
	check(rt.ort->GetAllocatorWithDefaultOptions(&rt.allocator));
	model m{};
	m.session = create_session(rt.env, b.model_path, make_options());
	name_model(m, rt.allocator);
	make_memory_info();
	std::vector<float> data = read_input();

	std::vector<double> times;
	// Numbering runs on from the warm-up: with one warm-up and three runs the lines read "warm-up
	// 0", then "run 1" to "run 3".
	for (int r = 0; r < b.warmup + b.runs; r++) {
		long faults;
		double ms = run_once(m, data, faults);
		printf("%s %d: %.2f ms, %ld minor faults\n", r < b.warmup ? "warm-up" : "run", r, ms, faults);
		if (r >= b.warmup)
			times.push_back(ms);
	}
	std::sort(times.begin(), times.end());
	size_t n = times.size();
	// An even count takes the mean of the middle two: 10, 12, 14 and 20 give 13. There is at least
	// one time, since parse_args refuses fewer than one run.
	double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
	// VmHWM is the peak resident size of the whole process, so loading the model and the warm-up
	// count towards it too.
	printf("median_ms=%.2f min_ms=%.2f hwm_kb=%ld\n", median, times[0], status_kb("VmHWM:"));
	fflush(stdout);

	rt.ort->ReleaseMemoryInfo(rt.memory);
	// The names go back to the allocator they were obtained with, and the session is released
	// before its environment.
	rt.allocator->Free(rt.allocator, m.input_name);
	rt.allocator->Free(rt.allocator, m.output_name);
	rt.ort->ReleaseSession(m.session);
	rt.ort->ReleaseEnv(rt.env);
	return 0;
}
