// Padding, the header reader, offset strings and path lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "asar.h"

namespace {

// UINT64_MAX is 3 past a multiple of four, so its padding is 1 even though the rounded-up sum no
// longer fits in 64 bits. The result has to come from the remainder, not from a rounded offset.
TEST(CalculatePadding, RoundsUpToFour)
{
	struct Case {
		uint64_t offset, padding;
	} cases[] = {{0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {20, 0}, {101, 3}, {102, 2}, {103, 1}, {UINT64_MAX, 1}};
	for (auto c : cases)
		EXPECT_EQ(calculatePadding(c.offset), c.padding) << c.offset;
}

TEST(NameIndex, SipHashOfTheReferenceMessage)
{
	// Key 00..0f, message 00..0e: the published SipHash-2-4 example.
	const char tail[] = "\x08\x09\x0a\x0b\x0c\x0d\x0e";
	// The two key halves and the first 8 message bytes go in as little-endian words, and the other
	// 7 bytes through the tail pointer, 15 in all. The length is written out because the array
	// also holds a terminating NUL that is not part of the message.
	EXPECT_EQ(sipHash(2, 4, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 0x0706050403020100ull, tail, 7),
		  0xa129ca6149be45e5ull);
}

// The slot hash the index used before it was keyed: fixed, so names can be
// chosen offline to land in one run of slots.
uint32_t fixedHash(uint32_t parent, const char *name, size_t len)
{
	// The product is formed before the xor, so the length goes into the low bits unmultiplied.
	// Adding 1 to the parent keeps parent 0 from wiping out the constant.
	uint64_t h = (uint64_t(parent) + 1) * 0x9e3779b97f4a7c15ull ^ len;
	while (len >= 8) {
		uint64_t w;
		std::memcpy(&w, name, 8);
		h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
		h ^= h >> 31;
		name += 8;
		len -= 8;
	}
	// The word starts at zero so that the bytes a short tail does not fill have a fixed value.
	// Without that, equal names could hash differently.
	uint64_t w = 0;
	if (len)
		std::memcpy(&w, name, len);
	h = (h ^ w) * 0x94d049bb133111ebull;
	h ^= h >> 29;
	return uint32_t(h ^ (h >> 32));
}

TEST(NameIndex, NamesChosenToCollideSpreadOut)
{
	// 2000 names whose fixed hashes all end in 12 zero bits.
	std::vector<std::string> names;
	// Each n is printed as eight hex digits, so the names are distinct and equally long. About one
	// in 4096 passes the test, so the loop runs for roughly 8 million values, well inside what
	// eight digits can hold.
	for (uint64_t n = 0; names.size() < 2000; n++) {
		char name[9];
		snprintf(name, sizeof name, "%08llx", static_cast<unsigned long long>(n));
		if ((fixedHash(0, name, 8) & 0xfff) == 0)
			names.emplace_back(name);
	}
	// Under the fixed hash all 2000 names would fall into bucket 0. Spread evenly, they come to
	// about half a name per bucket.
	std::vector<int> buckets(4096);
	for (const std::string &n : names)
		buckets[hashName(0, n.data(), n.size()) & 0xfff]++;
	// Spread at random, 2000 names put more than 12 into one of 4096
	// buckets about once in 10^8 runs.
	EXPECT_LE(*std::max_element(buckets.begin(), buckets.end()), 12);
	// And the index still finds each of them.
	std::string text = "{\"files\":{";
	// Each entry's size is its index in names, so a lookup that lands on another entry of the same
	// run shows as a wrong size and not just as a hit.
	for (size_t i = 0; i < names.size(); i++)
		text += (i ? ",\"" : "\"") + names[i] + "\":{\"size\":" + std::to_string(i) + ",\"offset\":\"0\"}";
	text += "}}";
	Header h;
	ASSERT_EQ(parseHeader(h, text.data(), text.size()), Error::None);
	for (size_t i = 0; i < names.size(); i++) {
		const FileEntry *fe = findEntry(h, names[i].data(), names[i].size());
		ASSERT_NE(fe, nullptr) << names[i];
		EXPECT_EQ(fe->size, i);
	}
	deinitHeader(h);
}

struct OffsetCase {
	const char *text;
	Error err;
	uint64_t value;
};

TEST(ParseOffset, Rules)
{
	// Underscores may stand between digits, even doubled, but not before the first digit or after
	// the last. One sign may lead. A minus goes with zero alone: a nonzero digit after it is
	// reported as an overflow, not as a bad character, which is why "-1x" overflows before the x
	// is reached.
	const OffsetCase cases[] = {
		{"0", Error::None, 0},
		{"5", Error::None, 5},
		{"1_000", Error::None, 1000},
		{"1__0", Error::None, 10},
		{"007", Error::None, 7},
		{"+5", Error::None, 5},
		{"+1_2", Error::None, 12},
		{"-0", Error::None, 0},
		{"-000", Error::None, 0},
		{"-0_0", Error::None, 0},
		{"18446744073709551615", Error::None, UINT64_MAX},
		{"18_446_744_073_709_551_615", Error::None, UINT64_MAX},
		{"", Error::InvalidCharacter, 0},
		{"+", Error::InvalidCharacter, 0},
		{"-", Error::InvalidCharacter, 0},
		{"_1", Error::InvalidCharacter, 0},
		{"1_", Error::InvalidCharacter, 0},
		{"+_1", Error::InvalidCharacter, 0},
		{"-_0", Error::InvalidCharacter, 0},
		{"1x", Error::InvalidCharacter, 0},
		{" 1", Error::InvalidCharacter, 0},
		{"1 ", Error::InvalidCharacter, 0},
		{"0x10", Error::InvalidCharacter, 0},
		{"1.0", Error::InvalidCharacter, 0},
		{"++1", Error::InvalidCharacter, 0},
		{"18446744073709551616", Error::Overflow, 0},
		{"99999999999999999999", Error::Overflow, 0},
		{"-1", Error::Overflow, 0},
		{"-01", Error::Overflow, 0},
		{"-1x", Error::Overflow, 0},
		// Checked left to right: whichever fault comes first is reported.
		{"99999999999999999999x", Error::Overflow, 0},
		{"x99999999999999999999", Error::InvalidCharacter, 0},
		{"-x1", Error::InvalidCharacter, 0},
		// The edge underscores are checked before any digit.
		{"99999999999999999999_", Error::InvalidCharacter, 0},
	};
	for (const auto &c : cases) {
		// The preset value shows whether a failed parse wrote to its output: on any error v must
		// still be 12345.
		uint64_t v = 12345;
		std::string text(c.text);
		EXPECT_EQ(parseOffset(text.data(), text.size(), &v), c.err) << '"' << c.text << '"';
		if (c.err == Error::None)
			EXPECT_EQ(v, c.value) << c.text;
		else
			EXPECT_EQ(v, 12345u) << c.text;
	}
}

TEST(ParseOffset, EmbeddedNulIsACharacter)
{
	uint64_t v;
	// The literal is split because \02 in one piece would be read as a single octal escape. The
	// length of 3 is passed explicitly, so the parser has to look past the NUL instead of stopping
	// there with a valid 1.
	EXPECT_EQ(parseOffset("1\0" "2", 3, &v), Error::InvalidCharacter);
}

struct HeaderCase {
	std::string text;
	Error err;
};

// Runs the reader for its error code alone. The header is released only after success; after a
// failure the caller has nothing to free.
Error parse(const std::string &text)
{
	Header h;
	Error err = parseHeader(h, text.data(), text.size());
	if (err == Error::None)
		deinitHeader(h);
	return err;
}

TEST(ParseHeader, TextThatEndsEarly)
{
	// Each text could still become valid JSON if more bytes followed, so the reader must report
	// the missing end and not a syntax error. That holds inside a number, a literal, an escape, a
	// surrogate pair and a multi-byte UTF-8 character as well as between tokens.
	const char *cases[] = {
		"", "   ", "\n\t\r ", "{", "{\"files\":", "{\"a\":", "\"abc", "tru", "t", "n", "fals",
		"{\"files\":{}", "{\"files\":{\"a\":{\"size\":1,\"offset\":\"0\"}", "[1,", "[", "-", "1.", "1e", "1e+",
		"-1.5e", "\"\\u12", "\"\\", "\"\\ud800", "\"\\ud800\\", "\"\\ud800\\u", "\"\\ud800\\udc0",
		"\"\xc3", "\"\xe2\x82", "{\"files\"", "{\"files\" ", "{\"files\":{\"a\"", "{\"files\":{}, ",
		"{\"files\":{},", "[1 ", "[1,2", "{\"files\":{\"a\":{\"size\":1,\"offset\":\"0\"},",
	};
	for (const char *text : cases)
		EXPECT_EQ(parse(text), Error::UnexpectedEndOfInput) << text;
}

TEST(ParseHeader, MalformedText)
{
	// The texts are std::string because one of them ends in a NUL that counts: 12 bytes of header
	// and the NUL make the 13 given. The byte sequences cover overlong UTF-8 (c0 af, e0 80 af), an
	// encoded surrogate (ed a0 80), a code point above 10FFFF (f4 90 80 80) and a stray
	// continuation byte (80).
	const std::string cases[] = {
		"{\"a\" 1}", "{\"files\":{}} x", "{\"files\":{}}{}", "{,}", "{\"files\":{},}", "[1,]", "[,1]",
		"{\"files\":{}}]", "trux", "nulx", "01", "-01", "+1", ".5", "1.e5", "-a", "{'files':{}}",
		"{files:{}}", "\"\\x\"", "\"\\U0041\"", "\"\\u00G0\"", std::string("\"a\x01\""), "\"\xff\"",
		"\"\xc0\xaf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"",
		"\"\x80\"", "\"\xc3x\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\ud800x\"", "\xef\xbb\xbf{\"files\":{}}",
		std::string("{\"files\":{}}\0", 13), "{\"a\":1 \"b\":2}", "{\"files\":{}} {\"files\":{}}", "[1 2]",
		"{\"a\":1,,\"b\":2}", "{\"a\"::1}", "{1:2}", "tRue", "\"\t\"", "1 x", "{\"files\":{}}\x0b",
	};
	for (const auto &text : cases)
		EXPECT_EQ(parse(text), Error::SyntaxError) << text;
}

TEST(ParseHeader, RepeatedKeys)
{
	// Keys are compared after their escapes are decoded, so "a" and its four-digit escape 0061 are
	// the same key. Repeats are refused in parts of the text the lookup has no use for too, such
	// as the object under "x" or the one inside the array "q", and even when both values are
	// equal.
	const char *cases[] = {
		"{\"files\":{},\"files\":{}}",
		"{\"files\":{\"a\":{\"size\":1,\"offset\":\"0\"},\"a\":{\"files\":{}}}}",
		"{\"files\":{\"a\":{},\"\\u0061\":{}}}",
		"{\"x\":{\"k\":1,\"k\":2},\"files\":{}}",
		"{\"x\":1,\"x\":1,\"files\":{}}",
		"{\"files\":{\"a\":{\"size\":1,\"size\":2,\"offset\":\"0\"}}}",
		"{\"files\":{\"a\":{\"size\":1,\"offset\":\"0\",\"offset\":\"0\"}}}",
		"{\"files\":{\"d\":{\"files\":{},\"files\":{}}}}",
		"{\"files\":{\"a\":{\"q\":[{\"z\":1,\"z\":1}]}}}",
		"{\"files\":{\"d\":{\"files\":{\"x\":{},\"y\":{},\"x\":{}}}}}",
	};
	for (const char *text : cases)
		EXPECT_EQ(parse(text), Error::DuplicateField) << text;
	// The same name in different directories, or the same key in different
	// objects, is not a repeat.
	EXPECT_EQ(parse("{\"files\":{\"a\":{\"files\":{\"a\":{}}},\"b\":{\"files\":{\"a\":{}}}}}"), Error::None);
	EXPECT_EQ(parse("{\"x\":{\"k\":1},\"y\":{\"k\":1},\"files\":{}}"), Error::None);
}

TEST(ParseHeader, ShapesTheReaderRelyOn)
{
	// An entry with a size but no "files" is read as a file and needs a plain integer size and a
	// string offset. 1e3 is refused although it is a whole number, and 9223372036854775808 is one
	// more than the largest size accepted. The offset, being a string, may use all 64 bits, so it
	// overflows only at 18446744073709551616.
	const HeaderCase cases[] = {
		{"{}", Error::InvalidHeader},
		{"[]", Error::InvalidHeader},
		{"1", Error::InvalidHeader},
		{"\"files\"", Error::InvalidHeader},
		{"null", Error::InvalidHeader},
		{"{\"file\":{}}", Error::InvalidHeader},
		{"{\"files\":1}", Error::InvalidHeader},
		{"{\"files\":[]}", Error::InvalidHeader},
		{"{\"files\":null}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":1}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":\"1\",\"offset\":\"0\"}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":-1,\"offset\":\"0\"}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":1.5,\"offset\":\"0\"}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":1e3,\"offset\":\"0\"}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":9223372036854775808,\"offset\":\"0\"}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":99999999999999999999999,\"offset\":\"0\"}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":null,\"offset\":\"0\"}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":1,\"offset\":1}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":1,\"offset\":[\"1\"]}}}", Error::InvalidHeader},
		{"{\"files\":{\"d\":{\"files\":2}}}", Error::InvalidHeader},
		{"{\"files\":{\"d\":{\"files\":{\"e\":{\"size\":1}}}}}", Error::InvalidHeader},
		{"{\"files\":{\"a\":{\"size\":1,\"offset\":\"\"}}}", Error::InvalidCharacter},
		{"{\"files\":{\"a\":{\"size\":1,\"offset\":\"1a\"}}}", Error::InvalidCharacter},
		{"{\"files\":{\"a\":{\"size\":1,\"offset\":\"18446744073709551616\"}}}", Error::Overflow},
		{"{\"files\":{\"a\":{\"offset\":\"-5\",\"size\":1}}}", Error::Overflow},
		// The first fault in document order wins among these.
		{"{\"files\":{\"a\":{\"size\":1,\"offset\":\"x\"},\"b\":{\"size\":1}}}", Error::InvalidCharacter},
		{"{\"files\":{\"b\":{\"size\":1},\"a\":{\"size\":1,\"offset\":\"x\"}}}", Error::InvalidHeader},
		// Faults of the text itself come first, wherever they are.
		{"{\"files\":{\"a\":{\"size\":1}}} x", Error::SyntaxError},
		{"{\"files\":{\"a\":{\"size\":1},\"a\":{}}}", Error::DuplicateField},
		{"{\"files\":{\"a\":{\"size\":1}}", Error::UnexpectedEndOfInput},
		{"[1,2", Error::UnexpectedEndOfInput},
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse(c.text), c.err) << c.text;
}

TEST(ParseHeader, AcceptedTexts)
{
	// What the reader does not need must not make it fail. "both" has "files", so it is a
	// directory and its text size is not checked; "u" has no size, so its offset "zz" is not
	// parsed; a string or an array in place of an entry is passed over.
	const char *cases[] = {
		"{\"files\":{}}",
		"  {\"files\":{}}\n\t ",
		"{ \"files\" : { \"a\" : { \"size\" : 1 , \"offset\" : \"0\" } } }",
		"{\"other\":[1,2.5e-3,-0.0,true,false,null,{\"x\":\"\\u00e9\\ud83d\\ude00\"}],\"files\":{}}",
		"{\"files\":{\"a\":{\"size\":9223372036854775807,\"offset\":\"18446744073709551615\"}}}",
		"{\"files\":{\"a\":{\"size\":-0,\"offset\":\"0\"}}}",
		"{\"files\":{\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\":{\"size\":1,\"offset\":\"0\"}}}",
		"{\"files\":{\"n\":{\"k\":1},\"s\":\"str\",\"t\":[{\"size\":1}],\"u\":{\"offset\":\"zz\"}}}",
		"{\"files\":{\"both\":{\"size\":\"no\",\"files\":{}},\"x\":{\"size\":1,\"offset\":\"0\",\"y\":{}}}}",
	};
	for (const char *text : cases)
		EXPECT_EQ(parse(text), Error::None) << text;
}

class Lookup : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The tree holds names that a path-cleaning lookup would mangle: an empty directory name,
		// "." as a file and ".." as a directory. Two offsets are written in unusual forms, "1_0"
		// and "+11", and must come back as 10 and 11.
		std::string text = R"({"files":{"a.txt":{"size":5,"offset":"0"},)"
				   R"("sub":{"files":{"b.bin":{"size":3,"offset":"5"},"deep":{"files":{"c":{"size":2,"offset":"8"}}}}},)"
				   R"("":{"files":{"x":{"size":1,"offset":"1_0"}}},)"
				   R"("both":{"size":1,"offset":"1","files":{}},)"
				   R"("ign":{"z":1},"str":"s",)"
				   R"("q\"\\\n":{"size":2,"offset":"+11"},)"
				   R"(".":{"size":4,"offset":"13"},"..":{"files":{"d":{"size":0,"offset":"0"}}}}})";
		ASSERT_EQ(parseHeader(header, text.data(), text.size()), Error::None);
	}
	void TearDown() override { deinitHeader(header); }
	const FileEntry *find(const std::string &path) { return findEntry(header, path.data(), path.size()); }
	Header header;
};

TEST_F(Lookup, Paths)
{
	// Path parts are compared literally. A leading slash means the directory with the empty name,
	// so "/x" is found and "/a.txt" is not; dots are ordinary names, so "./a.txt" fails. One slash
	// after a file name is tolerated, two are not. Directories are not returned, and neither are
	// entries without a size.
	struct Case {
		std::string path;
		bool found;
		uint64_t size, offset;
	} cases[] = {
		{"a.txt", true, 5, 0},
		{"sub/b.bin", true, 3, 5},
		{"sub/b.bin/", true, 3, 5},
		{"sub/deep/c", true, 2, 8},
		{"/x", true, 1, 10},
		{"q\"\\\n", true, 2, 11},
		{".", true, 4, 13},
		{"../d", true, 0, 0},
		{"sub/b.bin//", false, 0, 0},
		{"sub", false, 0, 0},
		{"sub/", false, 0, 0},
		{"sub/deep", false, 0, 0},
		{"/a.txt", false, 0, 0},
		{"", false, 0, 0},
		{"/", false, 0, 0},
		{"//x", false, 0, 0},
		{"both", false, 0, 0},
		{"ign", false, 0, 0},
		{"str", false, 0, 0},
		{"A.TXT", false, 0, 0},
		{"a.txt/x", false, 0, 0},
		{"sub//b.bin", false, 0, 0},
		{"sub/../a.txt", false, 0, 0},
		{"./a.txt", false, 0, 0},
		{"missing", false, 0, 0},
		{"sub/missing", false, 0, 0},
	};
	for (const auto &c : cases) {
		const FileEntry *fe = find(c.path);
		EXPECT_EQ(fe != nullptr, c.found) << c.path;
		// EXPECT_EQ does not end the test, so the pointer is checked again before it is used.
		if (fe && c.found) {
			EXPECT_EQ(fe->size, c.size) << c.path;
			EXPECT_EQ(fe->offset, c.offset) << c.path;
		}
	}
}

TEST(ParseHeader, ManyEntriesAreAllFound)
{
	std::string text = "{\"files\":{";
	for (int i = 0; i < 5000; i++) {
		if (i)
			text += ',';
		// Every directory holds a file with the same name, f, so the parent has to take part in
		// the lookup. Entry 123 is "d23x123/f" with size 123 and offset 246; the f of another
		// directory would give other numbers.
		text += "\"d" + std::to_string(i % 50) + "x" + std::to_string(i) + "\":{\"files\":{\"f\":{\"size\":" +
			std::to_string(i) + ",\"offset\":\"" + std::to_string(i * 2) + "\"}}}";
	}
	text += "}}";
	Header h;
	ASSERT_EQ(parseHeader(h, text.data(), text.size()), Error::None);
	for (int i = 0; i < 5000; i++) {
		std::string path = "d";
		path += std::to_string(i % 50);
		path += 'x';
		path += std::to_string(i);
		path += "/f";
		const FileEntry *fe = findEntry(h, path.data(), path.size());
		ASSERT_NE(fe, nullptr) << path;
		EXPECT_EQ(fe->size, uint64_t(i));
		EXPECT_EQ(fe->offset, uint64_t(i) * 2);
	}
	deinitHeader(h);
}

// Directory chains and arrays at the nesting bound and one past it.
std::string dirChain(uint32_t dirs, bool with_file)
{
	// Each directory adds two levels, its entry object and its "files" object, on top of two for
	// the root; a file at the end adds one more. With 2047 directories that is 2 + 4094 = 4096
	// without the file and 4097 with it.
	std::string text = "{\"files\":";
	for (uint32_t i = 0; i < dirs; i++)
		text += "{\"d\":{\"files\":";
	text += with_file ? "{\"f\":{\"size\":1,\"offset\":\"0\"}}" : "{}";
	for (uint32_t i = 0; i < dirs; i++)
		text += "}}";
	return text + "}";
}

std::string arrays(uint32_t depth, const std::string &after = "")
{
	// The outer object is itself a level, so 4095 arrays reach the bound of 4096. "files" is there
	// to keep the header valid apart from its depth.
	return "{\"files\":{},\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}" + after;
}

TEST(ParseHeader, NestingIsBounded)
{
	// The depths below are worked out for this bound. A change of the constant stops the build
	// here until they are worked out again.
	static_assert(kMaxNesting == 4096);
	// Unclosed brackets show which check comes first: 4096 of them are within the bound and the
	// text merely ends too early, while the 4097th is refused before the end is reached.
	const HeaderCase cases[] = {
		{dirChain(2046, true), Error::None},  // 2 + 2 * 2046 + 1 levels
		{dirChain(2047, false), Error::None}, // 4096
		{dirChain(2047, true), Error::InvalidHeader},
		{dirChain(20000, true), Error::InvalidHeader},
		{arrays(4095), Error::None},
		{arrays(4096), Error::InvalidHeader},
		{arrays(1000000), Error::InvalidHeader},
		{std::string(4096, '['), Error::UnexpectedEndOfInput},
		{std::string(4097, '['), Error::InvalidHeader},
		// The pass stops at the bound, before it sees what follows.
		{arrays(4096, " x"), Error::InvalidHeader},
		{arrays(4095, " x"), Error::SyntaxError},
	};
	// A failure prints the length, as the longest text runs to about two million bytes.
	for (const auto &c : cases)
		EXPECT_EQ(parse(c.text), c.err) << c.text.size() << " bytes";

	// A header accepted at this depth must also be searchable: the path has 2046 directory parts
	// and the file name, 4093 bytes in all.
	Header h;
	std::string text = dirChain(2046, true);
	ASSERT_EQ(parseHeader(h, text.data(), text.size()), Error::None);
	std::string path;
	for (int i = 0; i < 2046; i++)
		path += "d/";
	path += "f";
	const FileEntry *fe = findEntry(h, path.data(), path.size());
	ASSERT_NE(fe, nullptr);
	EXPECT_EQ(fe->size, 1u);
	deinitHeader(h);
}

// Paths about as deep as the lookup's first pass splits at once, and deeper.
TEST(ParseHeader, LookupAtEveryDepth)
{
	const int levels = 40;
	std::string text = "{\"files\":";
	// Each round leaves two objects open, which the loop below closes with two braces. The size of
	// f is its depth, so a lookup that stops one level too early or too late finds a file with the
	// wrong size.
	for (int i = 0; i < levels; i++)
		text += "{\"f\":{\"size\":" + std::to_string(i) + ",\"offset\":\"0\"},\"d\":{\"files\":";
	text += "{}";
	for (int i = 0; i < levels; i++)
		text += "}}";
	text += "}";
	Header h;
	ASSERT_EQ(parseHeader(h, text.data(), text.size()), Error::None);
	for (int depth = 0; depth < levels; depth++) {
		std::string dir;
		for (int i = 0; i < depth; i++)
			dir += "d/";
		// The same few paths are tried at each depth: the file with no, one and two slashes after
		// it, the directory beside it, a path that goes on below the file, and a name that does
		// not exist.
		struct {
			std::string path;
			bool found;
		} cases[] = {{dir + "f", true}, {dir + "f/", true}, {dir + "f//", false},
			     {dir + "d", false}, {dir + "d/", false}, {dir + "f/f", false}, {dir + "g", false}};
		for (const auto &c : cases) {
			const FileEntry *fe = findEntry(h, c.path.data(), c.path.size());
			ASSERT_EQ(fe != nullptr, c.found) << c.path;
			if (fe) {
				EXPECT_EQ(fe->size, uint64_t(depth)) << c.path;
			}
		}
	}
	deinitHeader(h);
}

} // namespace
