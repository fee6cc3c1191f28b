// Benchmark driver for libglimsel-archive. Prints "name value" lines that
// bench/archive/run.sh collects into its table.
//
//   glimsel-archive-bench pack SOURCE OUTPUT   one asar_pack, its time and peak RSS
//   glimsel-archive-bench open ARCHIVE         one asar_open + asar_close, timed around the call
//   glimsel-archive-bench read ARCHIVE [N]     every file through asar_read_file and through
//                                              pread of the same byte ranges, N timed passes each
//   glimsel-archive-bench tree DIR             the benchmark's file tree, the same from its fixed seed
//                                              on every machine
//   glimsel-archive-bench craft KIND N OUTPUT  an archive of N files at its root whose names are
//                                              random (KIND plain) or chosen to share one run of slots
//                                              under the fixed hash the name index once had (colliding)
//   glimsel-archive-bench hostile KIND BYTES OUTPUT
//                                              a header of about BYTES built to cost the reader most
//                                              memory per byte (KIND entries, dirs, files, keys,
//                                              nesting)
//   glimsel-archive-bench memory ARCHIVE       one asar_open: peak memory it adds, header length
#include "glimsel_archive.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

// One file of the scanned header. The path is built from the member names joined by "/", with no
// leading slash, and is passed unchanged to asar_read_file.
struct Range {
	std::string path;
	// Counted from the start of the data area, not of the archive: add bench.data_offset before a
	// pread.
	uint64_t offset;
	uint64_t size;
};

// Header text being scanned and the byte ranges found in it.
static struct {
	std::string text;
	size_t pos;
	// The first failure recorded, kept while the outer scan functions unwind with vaguer messages
	// of their own.
	const char *error;
	std::vector<Range> ranges;
	// Absolute position of the first data byte, after the length field, the header and its
	// padding.
	uint64_t data_offset;
	uint64_t total_bytes;
	// Opened by load_ranges and kept open for the pread passes and verify; cmd_read closes it at
	// the end.
	int fd;
} bench;

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A high-water mark over the whole life of the process, so it also covers what ran before the
// measured call.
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

// Loops because pread may return fewer bytes than asked. Reaching the end of the file before size
// bytes is a failure; a size of 0 succeeds without a read.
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
	// Scan functions return false after an error has been set here, directly or in a callee.
	// cmd_read prints bench.error without a null test, so a new failure path must do the same.
	if (!bench.error)
		bench.error = what;
	return false;
}

static void skip_space(void)
{
	while (bench.pos < bench.text.size() && strchr(" \t\r\n", bench.text[bench.pos]))
		bench.pos++;
}

// Consumes c on success; on failure the position stays at the offending character.
static bool expect(char c)
{
	skip_space();
	if (bench.pos >= bench.text.size() || bench.text[bench.pos] != c)
		return scan_error("unexpected character in the header");
	bench.pos++;
	return true;
}

// Consumes the white space but not c, and records no error, so it can test for an optional token
// such as a comma.
static bool peek(char c)
{
	skip_space();
	return bench.pos < bench.text.size() && bench.text[bench.pos] == c;
}

// Example: 0xe9 needs two bytes, 0xc0 | 3 = 0xc3 and 0x80 | 0x29 = 0xa9.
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
	// strtoul stops at the first character it cannot use, so in "00g1" end points at the g and the
	// escape is refused.
	if (*end)
		return scan_error("bad escape in the header");
	bench.pos += 4;
	return true;
}

static bool scan_escape(std::string &out)
{
	// The caller has checked that a character follows the backslash.
	char c = bench.text[bench.pos++];
	const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
	const char *hit = strchr(from, c);
	// strchr also finds the terminator of from, so a NUL byte must be ruled out before hit is
	// believed.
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

// Leaves the decoded text in out, replacing what was there. An escaped quote is consumed by
// scan_escape and so cannot end the string; other bytes, UTF-8 included, are copied as they are.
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

// Takes digits alone. In 1.5 it reads 1 and stops at the point, which the caller then refuses
// because it expects a comma or a closing bracket.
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

// Handles both objects and arrays once the opening bracket is consumed; members have keys only
// when close is '}'. A comma must be followed by another member, so a trailing one is an error.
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

// Steps over a value of any kind without storing it, so that unknown members do not disturb the
// scan.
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
	// The peeks above have left the position on the first character of the value, so the words can
	// be compared in place; a text that ends too early just fails to match.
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
				// The recursion runs from scan_directory to scan_node and back, with the path
				// growing by one name and one slash at each level.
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
	// The members may come in any order, so the node is judged only after its closing brace.
	// "files" wins over "size", and a node with neither adds no range.
	if (is_dir || !has_size)
		return true;
	// The offset is a decimal number inside a JSON string, unlike the size, so its digits are
	// checked here before the conversion.
	if (!has_offset || offset_text.empty() ||
	    offset_text.find_first_not_of("0123456789") != std::string::npos)
		return scan_error("file node without a plain decimal offset");
	bench.ranges.push_back({path, std::strtoull(offset_text.c_str(), nullptr, 10), size});
	bench.total_bytes += size;
	return true;
}

// The prefix is empty for the root and otherwise ends in a slash, so prefix + name is the full
// path: "lib/" and "a.js" give "lib/a.js".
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
		// The comma expression notes that the member was seen and then yields the result of the
		// scan. Other top-level members are skipped.
		bool ok = key == "files" ? (found = true, scan_directory("")) : skip_value();
		if (!ok)
			return false;
	} while (peek(',') && expect(','));
	return expect('}') && (found || scan_error("header has no files member"));
}

// Reads the header of ARCHIVE with plain reads and lists every file's byte range.
static bool load_ranges(const char *path)
{
	// The archive starts with the header's length in eight bytes, lowest byte first; then come the
	// header, zero to three bytes of padding, and the file data.
	uint8_t len[8];
	bench.fd = open(path, O_RDONLY | O_CLOEXEC);
	if (bench.fd < 0 || !read_at(bench.fd, len, 8, 0))
		return scan_error("cannot read the archive's length field");
	uint64_t h = 0;
	for (int i = 7; i >= 0; i--)
		h = h << 8 | len[i];
	// Checked before the resize, so that a nonsensical length cannot lead to a huge allocation.
	if (h > 100u * 1024 * 1024)
		return scan_error("header too large");
	bench.text.resize(h);
	if (!read_at(bench.fd, bench.text.data(), h, 8))
		return scan_error("archive shorter than its header");
	// Rounds up to a multiple of 4. With h = 21 the header ends at 29 and 3 bytes of padding give
	// 32; with h = 20 it ends at 28, and the outer % 4 turns a padding of 4 into 0.
	bench.data_offset = 8 + h + (4 - (8 + h) % 4) % 4;
	return scan_header();
}

// --- generated inputs ---

// splitmix64: integer arithmetic only, so every machine draws the same numbers.
static uint64_t rng_state;

// The state must be set before the first draw of a command. An added or removed draw shifts all
// later ones and so changes the generated input.
static uint64_t next_rand(void)
{
	uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

// n must not be 0.
static uint64_t below(uint64_t n) { return next_rand() % n; }

// Sizes spread evenly over the doublings from lo to hi (lo a power of two).
static uint64_t log_spread(uint64_t lo, uint64_t hi)
{
	// Counts the doublings of lo that fit below hi, picks one, then a size within it. For 256 KiB
	// to 4 MiB steps is 4, base is 256 KiB to 2 MiB, and the result stays under 4 MiB. A hi
	// between two doublings is in effect rounded down to the lower one. hi must be at least twice
	// lo, or below would be called with 0.
	uint64_t steps = 0;
	while ((lo << (steps + 1)) <= hi)
		steps++;
	uint64_t base = lo << below(steps);
	return base + below(base);
}

static const char *const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "be", "da", "fu", "go",
					 "hi", "ja", "ke", "li", "mo", "nu", "pa", "re", "si", "to", "wu", "ze"};

static std::string word(void)
{
	std::string w;
	for (uint64_t n = 1 + below(4); n; n--)
		w += syllables[below(sizeof syllables / sizeof *syllables)];
	return w;
}

static bool write_file(const std::string &path, const std::string &data)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	size_t done = 0;
	while (done < data.size()) {
		ssize_t n = write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += (size_t)n;
	}
	// close comes first in the condition, so the descriptor is released even after a failed write.
	// Its result counts because a write error may be reported only there.
	return close(fd) == 0 && done == data.size();
}

// An application folder: 1,800 directories up to six deep, 24,000 text files
// of 64 B to 24 KiB (sources, manifests, notes) and 120 binaries of 256 KiB to
// 4 MiB (native modules, pictures), about 270 MiB in all.
static int cmd_tree(const char *root)
{
	const uint64_t seed = 20261215, dir_count = 1800, text_count = 24000, binary_count = 120;
	// An extension's share follows from its repeats: .js fills three of the ten places.
	static const char *const text_ext[] = {".js", ".js", ".js", ".json", ".md", ".ts", ".css", ".html", ".map", ".txt"};
	static const char *const binary_ext[] = {".node", ".so", ".png", ".wasm", ".bin"};
	rng_state = seed;
	struct Dir {
		std::string path;
		int depth;
	};
	std::vector<Dir> dirs = {{root, 0}};
	std::set<std::string> taken;
	// The root may exist already, but the directories below it may not: a second run into the same
	// folder stops at its first mkdir.
	if (mkdir(root, 0755) != 0 && errno != EEXIST)
		return fail("cannot create the tree's folder");
	while (dirs.size() < dir_count) {
		// The root passes the test below every time and a parent at depth 5 once in six, so the
		// tree is wide near the top and thin at the bottom.
		Dir parent = dirs[below(dirs.size())];
		// Deeper parents are taken less often, none below six levels.
		if (parent.depth >= 6 || (int)below(6) < parent.depth)
			continue;
		std::string path = parent.path + "/" + word();
		if (!taken.insert(path).second)
			continue;
		if (mkdir(path.c_str(), 0755) != 0)
			return fail("cannot create a directory of the tree");
		dirs.push_back({path, parent.depth + 1});
	}
	uint64_t files = 0, bytes = 0;
	std::string data;
	for (uint64_t i = 0; i < text_count + binary_count; i++) {
		// 24,120 files divided by 120 binaries is 201, so files 0, 201, 402 and so on are
		// binaries, spread evenly through the run.
		bool binary = i % ((text_count + binary_count) / binary_count) == 0;
		std::string path = dirs[below(dirs.size())].path + "/" + word() +
				   (binary ? binary_ext[below(5)] : text_ext[below(10)]);
		if (!taken.insert(path).second) {
			// Repeats the same index with a new name, so that both the total and the number of
			// binaries stay exact. At index 0 the unsigned value wraps and the loop's increment
			// brings it back to 0.
			i--;
			continue;
		}
		uint64_t size = binary ? log_spread(256 << 10, 4 << 20) : log_spread(64, 24 << 10);
		data.clear();
		if (binary) {
			while (data.size() < size) {
				uint64_t r = next_rand();
				data.append(reinterpret_cast<const char *>(&r), 8);
			}
		} else {
			while (data.size() < size) {
				data += word();
				// One word in nine ends its line on average.
				data += below(9) ? ' ' : '\n';
			}
		}
		// Words and eight-byte blocks can overshoot, so the excess is cut to reach the drawn size
		// exactly.
		data.resize(size);
		if (!write_file(path, data))
			return fail("cannot write a file of the tree");
		files++;
		bytes += size;
	}
	printf("files %llu\nbytes %llu\ndirs %zu\n", (unsigned long long)files, (unsigned long long)bytes, dirs.size());
	return 0;
}

// The name index's former hash, fixed for every process, for a name of eight
// bytes at the root, run backwards: any slot hash gives back its name.
static const uint64_t old_k = 0x9e3779b97f4a7c15ull, old_c1 = 0xbf58476d1ce4e5b9ull, old_c3 = 0x94d049bb133111ebull;

// Inverse of an odd number modulo 2^64 by Newton's method. An odd number is its own inverse in the
// lowest 3 bits, and each step doubles the correct bits: 3, 6, 12, 24, 48, then all 64. For 3 the
// first step gives -21, and 3 * -21 = -63, which is 1 modulo 64. Even numbers have no inverse.
static uint64_t inverse(uint64_t odd)
{
	uint64_t x = odd;
	for (int i = 0; i < 6; i++)
		x *= 2 - odd * x;
	return x;
}

// colliding_name undoes these steps from last to first, so the two functions must be changed
// together.
static uint32_t old_hash(uint64_t w)
{
	uint64_t h = (old_k ^ 8) ^ w;
	h *= old_c1;
	h ^= h >> 31;
	h *= old_c3;
	h ^= h >> 29;
	return (uint32_t)(h ^ (h >> 32));
}

// Admits printable characters that can stand in a JSON string without an escape, and leaves out
// the slash because it separates path parts.
static bool name_byte_ok(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '/'; }

// Eight bytes whose old hash ends in 20 zero bits: every such name wanted
// the same slot in tables of up to a million slots.
static std::string colliding_name(void)
{
	const uint64_t inv_c1 = inverse(old_c1), inv_c3 = inverse(old_c3);
	for (;;) {
		uint64_t d = next_rand();
		// d is the hash before its last fold, which XORs the upper half into the lower. Copying
		// bits 32 to 51 into the lowest 20 makes those cancel to zero.
		d = (d & ~0xfffffull) | ((d >> 32) & 0xfffff);
		// Undoes h ^= h >> 29. The second term restores the bits up to position 58 and the third
		// those beyond; a further shift, by 87, would leave nothing of 64 bits. The shift by 31 is
		// undone likewise with 31 and 62.
		uint64_t c = d ^ (d >> 29) ^ (d >> 58);
		uint64_t b = c * inv_c3;
		uint64_t a = b ^ (b >> 31) ^ (b >> 62);
		uint64_t w = (a * inv_c1) ^ (old_k ^ 8);
		bool ok = true;
		for (int i = 0; i < 8 && ok; i++)
			ok = name_byte_ok((unsigned char)(w >> (8 * i)));
		// With 91 of 256 byte values allowed, roughly one candidate in 3,900 has eight usable
		// bytes, so the loop runs many times per name.
		if (!ok)
			continue;
		// Checks the inversion against the forward hash, so that a mismatch stops the run instead
		// of yielding names that do not collide.
		if ((old_hash(w) & 0xfffff) != 0) {
			fprintf(stderr, "glimsel-archive-bench: the inverted hash does not match\n");
			exit(1);
		}
		return std::string(reinterpret_cast<const char *>(&w), 8);
	}
}

// Same length and alphabet as a colliding name, so for equal N both kinds give headers of equal
// length and differ in the names alone.
static std::string plain_name(void)
{
	std::string n;
	while (n.size() < 8) {
		auto c = (unsigned char)below(128);
		if (name_byte_ok(c))
			n += (char)c;
	}
	return n;
}

// Writes the layout that load_ranges reads: length, header, padding. The length leaves out the
// padding, and no data follows because the generated file entries have size 0.
static bool write_archive(const char *path, const std::string &header)
{
	std::string blob(8, '\0');
	for (int i = 0; i < 8; i++)
		blob[i] = (char)((uint64_t)header.size() >> (8 * i));
	blob += header;
	blob.append((4 - (8 + header.size()) % 4) % 4, '\0');
	return write_file(path, blob);
}

static int cmd_craft(const char *kind, long count, const char *output)
{
	bool colliding = strcmp(kind, "colliding") == 0;
	if (!colliding && strcmp(kind, "plain") != 0)
		return fail("craft: KIND is plain or colliding");
	rng_state = 7;
	std::set<std::string> names;
	std::string header = "{\"files\":{";
	while ((long)names.size() < count) {
		std::string n = colliding ? colliding_name() : plain_name();
		if (!names.insert(n).second)
			continue;
		// The name is already in the set, so a size of 1 marks the first member, which takes no
		// comma. The names need no escaping, thanks to name_byte_ok.
		header += (names.size() > 1 ? ",\"" : "\"") + n + "\":{\"size\":0,\"offset\":\"0\"}";
	}
	header += "}}";
	return write_archive(output, header) ? 0 : fail("craft: cannot write the archive");
}

// The n-th name of the shortest names over 62 letters and digits.
static std::string nth_name(uint64_t n)
{
	static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	std::string s;
	uint64_t len = 1, span = 62;
	// Takes off the whole group of each shorter length first. 0 is "a" and 61 is "9"; 62 becomes 0
	// at length 2, "aa", and 63 is "ba", since the lowest digit is written first.
	while (n >= span) {
		n -= span;
		len++;
		span *= 62;
	}
	for (; len; len--, n /= 62)
		s += letters[n % 62];
	return s;
}

static int cmd_hostile(const char *kind, long bytes, const char *output)
{
	std::string h;
	std::string k = kind;
	if (k == "nesting") {
		h = "{\"files\":{},\"x\":" + std::string((size_t)bytes / 2, '[') + std::string((size_t)bytes / 2, ']') + "}";
	} else if (k == "entries" || k == "files" || k == "keys") {
		// "entries" and "keys" use 0, a value of one character, to fit more members into the same
		// length. "keys" puts them under an unknown member beside an empty "files".
		const char *value = k == "files" ? "{\"size\":0,\"offset\":\"0\"}" : "0";
		h = k == "keys" ? "{\"files\":{},\"x\":{" : "{\"files\":{";
		// The length is tested before each member, so the header passes BYTES by no more than one
		// member and the closing braces.
		for (uint64_t i = 0; (long)h.size() < bytes; i++)
			h += (i ? ",\"" : "\"") + nth_name(i) + "\":" + value;
		h += "}}";
	} else if (k == "dirs") {
		// Directories of one-letter names, the shortest members there are.
		h = "{\"files\":{";
		// The length is tested once per directory, so the last one is written with all its 62
		// members even if it passes BYTES.
		for (uint64_t d = 0; (long)h.size() < bytes; d++) {
			h += (d ? ",\"" : "\"") + nth_name(d) + "\":{\"files\":{";
			for (uint64_t i = 0; i < 62; i++)
				h += (i ? ",\"" : "\"") + nth_name(i) + "\":0";
			h += "}}";
		}
		h += "}}";
	} else {
		return fail("hostile: KIND is entries, dirs, files, keys or nesting");
	}
	return write_archive(output, h) ? 0 : fail("hostile: cannot write the archive");
}

// The key includes its colon and must start the line; atol then skips the blanks and stops at the
// unit. Returns -1 when the file cannot be opened or has no such line.
static long status_kib(const char *key)
{
	FILE *f = fopen("/proc/self/status", "r");
	char line[256];
	long v = -1;
	size_t n = strlen(key);
	while (f && fgets(line, sizeof line, f))
		if (strncmp(line, key, n) == 0)
			v = atol(line + n);
	if (f)
		fclose(f);
	return v;
}

// Peak memory that one asar_open adds: the peak is reset to the present
// resident size first.
static int cmd_memory(const char *path)
{
	uint8_t len[8];
	int afd = open(path, O_RDONLY | O_CLOEXEC);
	if (afd < 0 || !read_at(afd, len, 8, 0))
		return fail("memory: cannot read the archive's length field");
	close(afd);
	uint64_t h = 0;
	for (int i = 7; i >= 0; i--)
		h = h << 8 | len[i];
	int fd = open("/proc/self/clear_refs", O_WRONLY);
	// Writing 5 to clear_refs makes Linux set VmHWM back to the present resident size. Without it
	// an earlier peak could hide what asar_open adds.
	if (fd < 0 || write(fd, "5", 1) != 1)
		return fail("memory: cannot reset the peak resident size");
	close(fd);
	long before = status_kib("VmRSS:");
	AsarArchive *archive = asar_open(path);
	long peak = status_kib("VmHWM:");
	// A refused archive is a result too: it prints opened 0 with the memory used up to the
	// refusal, and the command still succeeds.
	printf("header_bytes %llu\nopened %d\npeak_added_kib %ld\n", (unsigned long long)h, archive != nullptr,
	       peak - before);
	if (archive)
		asar_close(archive);
	return 0;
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
	// Ends the timing of the open and starts that of the close.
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
		// Freeing is part of the timed pass, as it is in pass_pread, so both sides pay for one
		// buffer per file.
		asar_free_buffer(buf, size);
	}
	return true;
}

static bool pass_pread(void)
{
	for (const Range &r : bench.ranges) {
		// malloc(0) may return null, which would be taken for a failure.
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
		// For an empty file the vector's data may be null, so memcmp is skipped below when the
		// size is 0.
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

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; an even
// count averages the middle two, so 1, 2, 3, 4 gives 2.5.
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
	// None of this is timed. It also leaves the archive's pages in the page cache, as far as
	// memory allows, so the first timed pass does not pay for the disk alone.
	if (!verify(archive) || !pass_library(archive) || !pass_pread())
		return fail("reading the files failed");
	std::vector<double> lib, plain, ratio;
	// Odd passes read through pread first.
	for (int i = 0; i < passes; i++) {
		bool ok = true;
		double t_lib = 0, t_plain = 0;
		for (int k = 0; k < 2 && ok; k++) {
			// Pass 0 runs the library and then pread, pass 1 pread and then the library.
			// Alternating keeps an advantage of going second from always favouring the same side.
			bool library = (k == 0) == (i % 2 == 0);
			double t0 = now();
			ok = library ? pass_library(archive) : pass_pread();
			(library ? t_lib : t_plain) = now() - t0;
		}
		if (!ok)
			return fail("reading the files failed");
		lib.push_back(t_lib);
		plain.push_back(t_plain);
		ratio.push_back(t_lib / t_plain);
	}
	asar_close(archive);
	close(bench.fd);
	printf("files %zu\nbytes %llu\n", bench.ranges.size(), (unsigned long long)bench.total_bytes);
	printf("read_library_best %.6f\nread_library_median %.6f\n", *std::min_element(lib.begin(), lib.end()), median(lib));
	printf("read_pread_best %.6f\nread_pread_median %.6f\n", *std::min_element(plain.begin(), plain.end()), median(plain));
	// Passes run back to back, so the ratio within a pass suffers least from other load.
	printf("read_ratio_median %.4f\n", median(ratio));
	printf("read_ratio_spread %.2f-%.2f\n", *std::min_element(ratio.begin(), ratio.end()),
	       *std::max_element(ratio.begin(), ratio.end()));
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
	// At least one pass is forced, also when the argument is not a number, because the medians and
	// minima need a value. The default is 5.
	if (cmd == "read" && (argc == 3 || argc == 4))
		return cmd_read(argv[2], argc == 4 ? std::max(1, atoi(argv[3])) : 5);
	if (cmd == "tree" && argc == 3)
		return cmd_tree(argv[2]);
	if (cmd == "craft" && argc == 5)
		return cmd_craft(argv[2], atol(argv[3]), argv[4]);
	if (cmd == "hostile" && argc == 5)
		return cmd_hostile(argv[2], atol(argv[3]), argv[4]);
	if (cmd == "memory" && argc == 3)
		return cmd_memory(argv[2]);
	// Reached for an unknown command or a wrong number of arguments; status 2 sets this apart from
	// a command that failed with 1.
	fprintf(stderr, "usage: glimsel-archive-bench pack SOURCE OUTPUT | open ARCHIVE | read ARCHIVE [PASSES] |\n"
			"       tree DIR | craft plain|colliding N OUTPUT | hostile KIND BYTES OUTPUT | memory ARCHIVE\n");
	return 2;
}
