// Unpack patterns, the header text and the exact-size copy of the packer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_tree.h"
#include "writer.h"

namespace {

struct GlobCase {
	const char *pattern;
	const char *path;
	bool match;
};

TEST(MatchGlob, PlainPatterns)
{
	const GlobCase cases[] = {
		{"*.node", "c.node", true},
		{"*.node", "lib/x/c.node", true},
		{"*.node", ".node", true},
		{"*.node", "c.nodes", false},
		{"*.node", "c.NODE", false},
		{"*.node", "node", false},
		{"lib/*", "lib/a", false},
		{"*node", "c.node", false},
		{"*", "a", false},
		{"a*.js", "a.js", false},
		{"*.j?", "a.js", false},
		{"*.j?", "a.j?", true},
		{"*.[ch]", "x.[ch]", true},
		{"*.a*", "x.a*", true},
		{"*.a*", "x.ab", false},
		{"a.txt", "a.txt", true},
		{"a.txt", "sub/a.txt", false},
		{"sub/a.txt", "sub/a.txt", true},
		{"A.txt", "a.txt", false},
		{"", "", true},
		{"", "a", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(matchGlob(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(MatchGlob, DoubleStarPatterns)
{
	const GlobCase cases[] = {
		{"**", "a", true},
		{"**", "a/b/c", true},
		{"**/*.node", "c.node", true},
		{"**/*.node", "lib/x/c.node", true},
		{"**/*.node", "lib/x/c.nodes", false},
		{"**/x.txt", "x.txt", true},
		{"**/x.txt", "a/b/x.txt", true},
		{"**/x.txt", "ax.txt", false},
		{"**/x.txt", "a/bx.txt", false},
		{"lib/**", "lib/a", true},
		{"lib/**", "lib/a/b", true},
		{"lib/**", "lib", false},
		{"lib/**", "libx/a", false},
		{"a/**/b", "a/b", true},
		{"a/**/b", "a/x/b", true},
		{"a/**/b", "a/x/y/b", true},
		{"a/**/b", "a/xb", false},
		{"a/**/b", "a/x/b/c", false},
		{"**/a*", "x/abc", true},
		{"**/a*", "abc", true},
		{"**/a*", "x/ab/c", false},
		{"src/**.js", "src/a/b.js", true},
		{"src/**.js", "src/b.js", true},
		{"src/**.js", "lib/b.js", false},
		{"**/*", "a/b", true},
		{"*/**", "a/b", true},
		{"*/**", "a", false},
		{"**/lib/**/*.so", "lib/a.so", true},
		{"**/lib/**/*.so", "x/lib/y/z/a.so", true},
		{"**/lib/**/*.so", "x/lib/a.txt", false},
		{"a**b", "a/x/b", true},
		{"a**b", "ab", true},
		{"a**/b", "ax/y/b", true},
		{"**/B", "a/b", false},
		{"**.node", "lib/x/c.node", true},
		{"**/**/c", "a/b/c", true},
		{"**/**/c", "c", true},
		{"**?", "a?", true},
		{"**?", "ab", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(matchGlob(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(MatchGlob, LongDoubleStarPattern)
{
	std::string pattern = "**/" + std::string(400, 'a') + "*";
	std::string path = "x/" + std::string(400, 'a') + "bc";
	EXPECT_TRUE(matchGlob(pattern.c_str(), path.c_str()));
	// Index 5 is the fourth a. The change leaves runs of 3 and 396, so the 400 that the pattern
	// asks for are found nowhere.
	path[5] = 'b';
	EXPECT_FALSE(matchGlob(pattern.c_str(), path.c_str()));
}

TEST(ShouldUnpack, AnyPatternInOrder)
{
	const char *items[] = {"*.node", "keep/me.txt", "assets/**"};
	Patterns patterns{items, 3};
	EXPECT_TRUE(shouldUnpack("a/b.node", patterns));
	EXPECT_TRUE(shouldUnpack("keep/me.txt", patterns));
	EXPECT_TRUE(shouldUnpack("assets/img/x.png", patterns));
	EXPECT_FALSE(shouldUnpack("me.txt", patterns));
	EXPECT_FALSE(shouldUnpack("a/assets/x", patterns));
	Patterns none{nullptr, 0};
	EXPECT_FALSE(shouldUnpack("a.node", none));
}

// Builds a WalkContext by hand: paths, sizes and unpack flags in walk order.
struct Walk {
	WalkContext ctx{};
	// Tests that only build a header read no files. Those that write an archive set source_dir
	// themselves and close it themselves, as the destructor frees just the lists.
	Walk() { ctx.source_dir = -1; }
	~Walk()
	{
		vecFree(ctx.entries);
		bufFree(ctx.paths);
	}
	void add(const std::string &path, uint64_t size, bool unpack = false)
	{
		// The entry records where its path starts in the shared buffer, so the length has to be
		// read before the append. The NUL is stored but not counted: "a.txt" is at 0 with length
		// 5, and the next path starts at 6.
		FileToWrite f{ctx.paths.len, uint32_t(path.size()), unpack, size};
		ASSERT_TRUE(bufAppend(ctx.paths, path.c_str(), path.size() + 1));
		ASSERT_TRUE(vecPush(ctx.entries, f));
	}
	std::string header(Error expect = Error::None)
	{
		Buf out{};
		EXPECT_EQ(buildHeader(ctx, out), expect);
		// The data pointer may be null when nothing was written, and std::string must not be built
		// from null.
		std::string text(out.data ? out.data : "", out.len);
		bufFree(out);
		return text;
	}
};

TEST(BuildHeader, WorkedExample)
{
	Walk w;
	w.add("a.txt", 5);
	w.add("sub/b.bin", 3);
	std::string text = w.header();
	EXPECT_EQ(text, R"({"files":{"a.txt":{"size":5,"offset":"0"},"sub":{"files":{"b.bin":{"size":3,"offset":"5"}}}}})");
	EXPECT_EQ(text.size(), 93u);
	// 8 + 93 is 101, which takes 3 bytes of padding to reach 104.
	EXPECT_EQ(calculatePadding(8 + text.size()), 3u);
}

TEST(BuildHeader, Texts)
{
	// Unpacked files are left out and move no offsets, so "y" is at 7, not 107, and a directory
	// holding nothing else disappears too. Offsets follow the order of the walk while the text
	// follows the tree: "d/e/h" is printed before "d/g" but lies 2 bytes behind its start. One
	// name is built with an explicit length of 9 because it contains a NUL.
	struct Case {
		std::vector<std::pair<std::string, uint64_t>> files;
		std::vector<bool> unpack;
		std::string text;
	} cases[] = {
		{{}, {}, R"({"files":{}})"},
		{{{"a.node", 4}, {"b/c.node", 1}}, {true, true}, R"({"files":{}})"},
		{{{"e1", 0}, {"e2", 0}, {"four", 4}},
		 {false, false, false},
		 R"({"files":{"e1":{"size":0,"offset":"0"},"e2":{"size":0,"offset":"0"},"four":{"size":4,"offset":"0"}}})"},
		{{{"x", 7}, {"skip.node", 100}, {"y", 1}},
		 {false, true, false},
		 R"({"files":{"x":{"size":7,"offset":"0"},"y":{"size":1,"offset":"7"}}})"},
		{{{"q\"b\\s\n\x1f", 1}}, {false}, R"({"files":{"q\"b\\s\u000a\u001f":{"size":1,"offset":"0"}}})"},
		// Every byte below 0x20 is escaped, the tab included; 0x7f and
		// space stay as they are.
		{{{std::string("\t\x01\r \x7f\x08\x0c\0z", 9), 2}},
		 {false},
		 R"({"files":{"\u0009\u0001\u000d )" "\x7f" R"(\u0008\u000c\u0000z":{"size":2,"offset":"0"}}})"},
		{{{"d/e/f", 18446744073709551u}, {"d/g", 2}, {"d/e/h", 1}},
		 {false, false, false},
		 R"({"files":{"d":{"files":{"e":{"files":{"f":{"size":18446744073709551,"offset":"0"},)"
		 R"("h":{"size":1,"offset":"18446744073709553"}}},"g":{"size":2,"offset":"18446744073709551"}}}}})"},
		{{{"\xc3\xa9t\xc3\xa9", 3}}, {false}, "{\"files\":{\"\xc3\xa9t\xc3\xa9\":{\"size\":3,\"offset\":\"0\"}}}"},
	};
	for (const auto &c : cases) {
		Walk w;
		for (size_t i = 0; i < c.files.size(); i++)
			w.add(c.files[i].first, c.files[i].second, c.unpack[i]);
		EXPECT_EQ(w.header(), c.text);
	}
}

TEST(BuildHeader, ReadsBackThroughTheReader)
{
	Walk w;
	// "b/d/f" returns to a directory after other entries have come between, and some names need
	// escaping. Sizes run from 1 to 7, so the offsets are 0, 1, 3, 6, 10, 15 and 21 in the order
	// of this list.
	const char *names[] = {"a", "b/c", "b/d/e", "q\"\\", ".hidden/x", "b/d/f", "t\tab/\x01\x1f\x7f"};
	const int count = int(std::size(names));
	for (int i = 0; i < count; i++)
		w.add(names[i], uint64_t(i) + 1);
	std::string text = w.header();
	Header h;
	ASSERT_EQ(parseHeader(h, text.data(), text.size()), Error::None);
	uint64_t offset = 0;
	for (int i = 0; i < count; i++) {
		const FileEntry *fe = findEntry(h, names[i], std::strlen(names[i]));
		ASSERT_NE(fe, nullptr) << names[i];
		EXPECT_EQ(fe->size, uint64_t(i) + 1);
		EXPECT_EQ(fe->offset, offset);
		offset += uint64_t(i) + 1;
	}
	deinitHeader(h);
}

TEST(BuildHeader, NamesThatAreNotUtf8)
{
	Walk w;
	w.add("ok", 1);
	w.add("bad\xff", 1);
	w.header(Error::InvalidUtf8);
	Walk unpacked;
	// An unpacked file never reaches the header, so its name need not be valid UTF-8.
	unpacked.add("bad\xff", 1, true);
	EXPECT_EQ(unpacked.header(), R"({"files":{}})");
}

// The packer writes no header deeper than the reader takes.
TEST(BuildHeader, PathsAsDeepAsTheReaderTakes)
{
	// 2046 directories and a file make 2 + 2 * 2046 + 1 = 4095 levels, which the reader takes. One
	// more directory makes 4097, past its bound of 4096.
	std::string dirs;
	for (int i = 0; i < 2046; i++)
		dirs += "d/";
	Walk deepest;
	deepest.add(dirs + "f", 1);
	std::string text = deepest.header();
	Header h;
	ASSERT_EQ(parseHeader(h, text.data(), text.size()), Error::None);
	EXPECT_NE(findEntry(h, (dirs + "f").data(), dirs.size() + 1), nullptr);
	deinitHeader(h);

	// The shallow file does not help: one path that is too deep fails the whole header. Marked as
	// unpacked, the same path is left out and does no harm.
	Walk deeper;
	deeper.add("ok", 1);
	deeper.add(dirs + "d/f", 1);
	deeper.header(Error::PathTooDeep);
	Walk unpacked;
	unpacked.add(dirs + "d/f", 1, true);
	EXPECT_EQ(unpacked.header(), R"({"files":{}})");
}

TEST(AddToTree, FileUnderFileIsRefused)
{
	Tree tree;
	ASSERT_EQ(initTree(tree), Error::None);
	EXPECT_EQ(addToTree(tree, "a", 1, 1, 0), Error::None);
	// A name that is already a file can neither have entries below it nor be added a second time.
	EXPECT_EQ(addToTree(tree, "a/b", 3, 1, 1), Error::Unexpected);
	EXPECT_EQ(addToTree(tree, "a", 1, 1, 0), Error::Unexpected);
	deinitTree(tree);
}

// A file whose size differs from the one the walk recorded.
class ChangedFile : public ::testing::TestWithParam<std::pair<uint64_t, uint64_t>> {};

TEST_P(ChangedFile, FailsThePackAndKeepsTheOldArchive)
{
	// The header is built from the recorded size, while the file on disk has the actual one. A
	// copy that went ahead anyway would put the offsets of later files in the wrong place.
	auto [actual, recorded] = GetParam();
	TempDir dir;
	writeFile(dir.path + "/src/f", std::string(actual, 'x'));
	writeFile(dir.path + "/out.asar", "earlier archive");
	Walk w;
	w.ctx.source_dir = open((dir.path + "/src").c_str(), O_RDONLY | O_DIRECTORY);
	ASSERT_GE(w.ctx.source_dir, 0);
	w.add("f", recorded);
	Buf header{};
	ASSERT_EQ(buildHeader(w.ctx, header), Error::None);
	EXPECT_EQ(writeArchive(w.ctx, (dir.path + "/out.asar").c_str(), header), Error::FileChangedDuringPack);
	bufFree(header);
	close(w.ctx.source_dir);
	// The failed write must leave the earlier archive as it was, and the listing shows that no
	// temporary file stays behind.
	EXPECT_EQ(readFile(dir.path + "/out.asar"), "earlier archive");
	EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"out.asar", "src"}));
}

// Each pair is tried in both directions, a file that grew and one that shrank, with an empty file
// and with sizes around 100000 among them.
INSTANTIATE_TEST_SUITE_P(Sizes, ChangedFile,
			 ::testing::Values(std::pair<uint64_t, uint64_t>{10, 11}, std::pair<uint64_t, uint64_t>{11, 10},
					   std::pair<uint64_t, uint64_t>{0, 1}, std::pair<uint64_t, uint64_t>{1, 0},
					   std::pair<uint64_t, uint64_t>{100000, 100001},
					   std::pair<uint64_t, uint64_t>{100001, 100000}),
			 [](const testing::TestParamInfo<std::pair<uint64_t, uint64_t>> &p) {
				 // Test names may hold only letters, digits and underscores, hence names like
				 // "10_bytes_recorded_as_11".
				 return std::to_string(p.param.first) + "_bytes_recorded_as_" + std::to_string(p.param.second);
			 });

TEST(WriteArchive, ExactSizesGiveTheArchive)
{
	TempDir dir;
	std::string big(100000, 'b');
	writeFile(dir.path + "/src/small", "abc");
	writeFile(dir.path + "/src/big", big);
	Walk w;
	w.ctx.source_dir = open((dir.path + "/src").c_str(), O_RDONLY | O_DIRECTORY);
	// The order of these calls is the order of the data: "small" at offset 0, "big" at 3.
	w.add("small", 3);
	w.add("big", big.size());
	Buf header{};
	ASSERT_EQ(buildHeader(w.ctx, header), Error::None);
	ASSERT_EQ(writeArchive(w.ctx, (dir.path + "/out.asar").c_str(), header), Error::None);
	std::string text(header.data, header.len);
	bufFree(header);
	close(w.ctx.source_dir);
	std::string archive = readFile(dir.path + "/out.asar");
	// File data starts after the 8-byte prefix, the header text and its padding. The size check
	// below also rules out stray bytes after the last file.
	size_t data = 8 + text.size() + calculatePadding(8 + text.size());
	ASSERT_EQ(archive.size(), data + 3 + big.size());
	EXPECT_EQ(archive.substr(8, text.size()), text);
	EXPECT_EQ(archive.substr(data), "abc" + big);
	EXPECT_EQ(listDir(dir.path), (std::vector<std::string>{"out.asar", "src"}));
}

} // namespace
