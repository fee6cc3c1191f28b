// Benchmark driver for libglimsel-archive. Prints "name value" lines that
// bench/archive/run.sh collects into its table.
//
//   glimsel-archive-bench pack SOURCE OUTPUT   one asar_pack, its time and peak RSS
//   glimsel-archive-bench open ARCHIVE         one asar_open + asar_close, timed around the call
//   glimsel-archive-bench read ARCHIVE [N]     every file through asar_read_file and through
//                                              pread of the same byte ranges, N timed passes each
#include "glimsel_archive.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

struct Range {
	std::string path;
	uint64_t offset;
	uint64_t size;
};

// Header text being scanned and the byte ranges found in it.
static struct {
	std::string text;
	size_t pos;
	const char *error;
	std::vector<Range> ranges;
	uint64_t data_offset;
	uint64_t total_bytes;
	int fd;
} bench;

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long peak_rss_kib(void)
{
	struct rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return ru.ru_maxrss;
}

static int fail(const char *what)
{
	fprintf(stderr, "glimsel-archive-bench: %s\n", what);
	return 1;
}

static bool read_at(int fd, void *buf, uint64_t size, uint64_t offset)
{
	auto *p = static_cast<uint8_t *>(buf);
	while (size > 0) {
		ssize_t n = pread(fd, p, size, (off_t)offset);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= (uint64_t)n;
		offset += (uint64_t)n;
	}
	return true;
}

// --- header scanning: just enough JSON for the archive header ---

static bool scan_error(const char *what)
{
	if (!bench.error)
		bench.error = what;
	return false;
}

static void skip_space(void)
{
	while (bench.pos < bench.text.size() && strchr(" \t\r\n", bench.text[bench.pos]))
		bench.pos++;
}

static bool expect(char c)
{
	skip_space();
	if (bench.pos >= bench.text.size() || bench.text[bench.pos] != c)
		return scan_error("unexpected character in the header");
	bench.pos++;
	return true;
}

static bool peek(char c)
{
	skip_space();
	return bench.pos < bench.text.size() && bench.text[bench.pos] == c;
}

static void put_utf8(std::string &out, uint32_t cp)
{
	if (cp < 0x80) {
		out += (char)cp;
	} else if (cp < 0x800) {
		out += (char)(0xc0 | (cp >> 6));
		out += (char)(0x80 | (cp & 0x3f));
	} else if (cp < 0x10000) {
		out += (char)(0xe0 | (cp >> 12));
		out += (char)(0x80 | ((cp >> 6) & 0x3f));
		out += (char)(0x80 | (cp & 0x3f));
	} else {
		out += (char)(0xf0 | (cp >> 18));
		out += (char)(0x80 | ((cp >> 12) & 0x3f));
		out += (char)(0x80 | ((cp >> 6) & 0x3f));
		out += (char)(0x80 | (cp & 0x3f));
	}
}

static bool scan_hex4(uint32_t *cp)
{
	if (bench.pos + 4 > bench.text.size())
		return scan_error("header ends inside an escape");
	std::string hex = bench.text.substr(bench.pos, 4);
	char *end;
	*cp = (uint32_t)strtoul(hex.c_str(), &end, 16);
	if (*end)
		return scan_error("bad escape in the header");
	bench.pos += 4;
	return true;
}

static bool scan_escape(std::string &out)
{
	char c = bench.text[bench.pos++];
	const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
	const char *hit = strchr(from, c);
	if (c && hit) {
		out += to[hit - from];
		return true;
	}
	uint32_t cp, low;
	if (c != 'u' || !scan_hex4(&cp))
		return scan_error("bad escape in the header");
	if (cp >= 0xd800 && cp < 0xdc00 && bench.text.compare(bench.pos, 2, "\\u") == 0) {
		bench.pos += 2;
		if (!scan_hex4(&low))
			return false;
		cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
	}
	put_utf8(out, cp);
	return true;
}

static bool scan_string(std::string &out)
{
	if (!expect('"'))
		return false;
	out.clear();
	while (bench.pos < bench.text.size()) {
		char c = bench.text[bench.pos++];
		if (c == '"')
			return true;
		if (c != '\\')
			out += c;
		else if (bench.pos >= bench.text.size() || !scan_escape(out))
			return scan_error("bad escape in the header");
	}
	return scan_error("header ends inside a string");
}

static bool scan_number(uint64_t *value)
{
	skip_space();
	size_t start = bench.pos;
	*value = 0;
	while (bench.pos < bench.text.size() && bench.text[bench.pos] >= '0' && bench.text[bench.pos] <= '9')
		*value = *value * 10 + (uint64_t)(bench.text[bench.pos++] - '0');
	return bench.pos > start || scan_error("expected a number in the header");
}

static bool skip_value(void);

static bool skip_members(char close)
{
	std::string key;
	if (peek(close))
		return expect(close);
	do {
		if (close == '}' && (!scan_string(key) || !expect(':')))
			return false;
		if (!skip_value())
			return false;
	} while (peek(',') && expect(','));
	return expect(close);
}

static bool skip_value(void)
{
	std::string s;
	uint64_t n;
	skip_space();
	if (peek('{'))
		return expect('{') && skip_members('}');
	if (peek('['))
		return expect('[') && skip_members(']');
	if (peek('"'))
		return scan_string(s);
	if (bench.text.compare(bench.pos, 4, "true") == 0 || bench.text.compare(bench.pos, 4, "null") == 0) {
		bench.pos += 4;
		return true;
	}
	if (bench.text.compare(bench.pos, 5, "false") == 0) {
		bench.pos += 5;
		return true;
	}
	if (peek('-'))
		bench.pos++;
	return scan_number(&n);
}

static bool scan_directory(const std::string &prefix);

// One node: a directory (has "files") or a file (has "size" and "offset").
static bool scan_node(const std::string &path)
{
	std::string key, offset_text;
	bool is_dir = false, has_size = false, has_offset = false;
	uint64_t size = 0;
	if (!expect('{'))
		return false;
	if (!peek('}')) {
		do {
			if (!scan_string(key) || !expect(':'))
				return false;
			bool ok;
			if (key == "files") {
				is_dir = true;
				ok = scan_directory(path + "/");
			} else if (key == "size") {
				has_size = true;
				ok = scan_number(&size);
			} else if (key == "offset") {
				has_offset = true;
				ok = scan_string(offset_text);
			} else {
				ok = skip_value();
			}
			if (!ok)
				return false;
		} while (peek(',') && expect(','));
	}
	if (!expect('}'))
		return false;
	if (is_dir || !has_size)
		return true;
	if (!has_offset || offset_text.empty() ||
	    offset_text.find_first_not_of("0123456789") != std::string::npos)
		return scan_error("file node without a plain decimal offset");
	bench.ranges.push_back({path, std::strtoull(offset_text.c_str(), nullptr, 10), size});
	bench.total_bytes += size;
	return true;
}

static bool scan_directory(const std::string &prefix)
{
	std::string name;
	if (!expect('{'))
		return false;
	if (peek('}'))
		return expect('}');
	do {
		if (!scan_string(name) || !expect(':') || !scan_node(prefix + name))
			return false;
	} while (peek(',') && expect(','));
	return expect('}');
}

static bool scan_header(void)
{
	std::string key;
	bool found = false;
	if (!expect('{'))
		return false;
	do {
		if (!scan_string(key) || !expect(':'))
			return false;
		bool ok = key == "files" ? (found = true, scan_directory("")) : skip_value();
		if (!ok)
			return false;
	} while (peek(',') && expect(','));
	return expect('}') && (found || scan_error("header has no files member"));
}

// Reads the header of ARCHIVE with plain reads and lists every file's byte range.
static bool load_ranges(const char *path)
{
	uint8_t len[8];
	bench.fd = open(path, O_RDONLY | O_CLOEXEC);
	if (bench.fd < 0 || !read_at(bench.fd, len, 8, 0))
		return scan_error("cannot read the archive's length field");
	uint64_t h = 0;
	for (int i = 7; i >= 0; i--)
		h = h << 8 | len[i];
	if (h > 100u * 1024 * 1024)
		return scan_error("header too large");
	bench.text.resize(h);
	if (!read_at(bench.fd, bench.text.data(), h, 8))
		return scan_error("archive shorter than its header");
	bench.data_offset = 8 + h + (4 - (8 + h) % 4) % 4;
	return scan_header();
}

// --- commands ---

static int cmd_pack(const char *source, const char *output)
{
	double t0 = now();
	int32_t ok = asar_pack(source, output, nullptr, 0);
	double t1 = now();
	if (!ok)
		return fail("asar_pack failed");
	printf("pack_seconds %.6f\nmaxrss_kib %ld\n", t1 - t0, peak_rss_kib());
	return 0;
}

static int cmd_open(const char *path)
{
	double t0 = now();
	AsarArchive *archive = asar_open(path);
	double t1 = now();
	if (!archive)
		return fail("asar_open failed");
	asar_close(archive);
	double t2 = now();
	printf("open_seconds %.6f\nclose_seconds %.6f\nmaxrss_kib %ld\n", t1 - t0, t2 - t1, peak_rss_kib());
	return 0;
}

static bool pass_library(AsarArchive *archive)
{
	for (const Range &r : bench.ranges) {
		uint64_t size = 0;
		const uint8_t *buf = asar_read_file(archive, r.path.c_str(), &size);
		if (!buf || size != r.size)
			return false;
		asar_free_buffer(buf, size);
	}
	return true;
}

static bool pass_pread(void)
{
	for (const Range &r : bench.ranges) {
		if (r.size == 0)
			continue;
		void *buf = malloc(r.size);
		bool ok = buf && read_at(bench.fd, buf, r.size, bench.data_offset + r.offset);
		free(buf);
		if (!ok)
			return false;
	}
	return true;
}

// Both ways must give the same bytes, or the timings mean nothing.
static bool verify(AsarArchive *archive)
{
	for (const Range &r : bench.ranges) {
		uint64_t size = 0;
		const uint8_t *got = asar_read_file(archive, r.path.c_str(), &size);
		std::vector<uint8_t> want(r.size);
		bool same = got && size == r.size && read_at(bench.fd, want.data(), r.size, bench.data_offset + r.offset) &&
			    (r.size == 0 || memcmp(got, want.data(), r.size) == 0);
		if (got)
			asar_free_buffer(got, size);
		if (!same) {
			fprintf(stderr, "glimsel-archive-bench: %s differs from its byte range\n", r.path.c_str());
			return false;
		}
	}
	return true;
}

static double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static int cmd_read(const char *path, int passes)
{
	if (!load_ranges(path))
		return fail(bench.error);
	AsarArchive *archive = asar_open(path);
	if (!archive)
		return fail("asar_open failed");
	if (!verify(archive) || !pass_library(archive) || !pass_pread())
		return fail("reading the files failed");
	std::vector<double> lib, plain, ratio;
	for (int i = 0; i < passes; i++) {
		double t0 = now();
		bool ok = pass_library(archive);
		double t1 = now();
		ok = ok && pass_pread();
		double t2 = now();
		if (!ok)
			return fail("reading the files failed");
		lib.push_back(t1 - t0);
		plain.push_back(t2 - t1);
		ratio.push_back((t1 - t0) / (t2 - t1));
	}
	asar_close(archive);
	close(bench.fd);
	printf("files %zu\nbytes %llu\n", bench.ranges.size(), (unsigned long long)bench.total_bytes);
	printf("read_library_best %.6f\nread_library_median %.6f\n", *std::min_element(lib.begin(), lib.end()), median(lib));
	printf("read_pread_best %.6f\nread_pread_median %.6f\n", *std::min_element(plain.begin(), plain.end()), median(plain));
	// Passes run back to back, so the ratio within a pass suffers least from other load.
	printf("read_ratio_median %.4f\n", median(ratio));
	printf("maxrss_kib %ld\n", peak_rss_kib());
	return 0;
}

int main(int argc, char **argv)
{
	std::string cmd = argc > 1 ? argv[1] : "";
	if (cmd == "pack" && argc == 4)
		return cmd_pack(argv[2], argv[3]);
	if (cmd == "open" && argc == 3)
		return cmd_open(argv[2]);
	if (cmd == "read" && (argc == 3 || argc == 4))
		return cmd_read(argv[2], argc == 4 ? std::max(1, atoi(argv[3])) : 5);
	fprintf(stderr, "usage: glimsel-archive-bench pack SOURCE OUTPUT | open ARCHIVE | read ARCHIVE [PASSES]\n");
	return 2;
}
