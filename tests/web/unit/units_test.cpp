// Pure helpers of glimsel-web: fields, numbers, texts, rules, replies,
// preview scaling and encoding. The page itself is tested through the program.
#include "memory.h"
#include "page.h"
#include "protocol.h"
#include "reply.h"
#include "script.h"
#include "snapshot.h"
#include "state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>

#include <climits>
#include <ostream>
#include <thread>
#include <cstring>

namespace {

// Feeds worked examples to the functions that split and parse command lines, judge addresses and
// viewports, check JSON, scale pictures, encode them and write replies. The split and number
// suites run one test per case struct; the other tables are looped over inside a single test. The
// reply and lending tests share the global web.out: each points it at a pipe, socket or device,
// lets the code write there, checks what came out or what state it left, and ends with web.out at
// -1 again. Lent memory comes back only through a later return_lent call, so the order of reads
// and checks matters there.
struct SplitCase {
	const char *name;
	const char *line;
	Fields fields;
};

void PrintTo(const SplitCase &c, std::ostream *os)
{
	// Escaped, so that the tabs and carriage returns that tell these cases apart can be seen in a
	// failure message.
	g_autofree char *shown = g_strescape(c.line, nullptr);
	*os << '"' << shown << '"';
}

class SplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Fields)
{
	EXPECT_EQ(split_fields(GetParam().line), GetParam().fields);
}

// The ends are trimmed before splitting, so outer spaces give no empty fields while a doubled
// space inside does. Splitting stops at the sixth field, which keeps its own spaces: "def ghi  j"
// stays whole. GoogleTest builds the test names from these, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, SplitTest, testing::Values(
	SplitCase{"Plain", "1 open 1280 720", {"1", "open", "1280", "720"}},
	SplitCase{"TrimmedBothEnds", "  \t7 frame \r ", {"7", "frame"}},
	SplitCase{"Empty", "", {}},
	SplitCase{"OnlySpaces", "   ", {}},
	SplitCase{"OnlyAnId", "42", {"42"}},
	SplitCase{"TwoSpacesGiveAnEmptyField", "1  open", {"1", "", "open"}},
	SplitCase{"SixthKeepsTheRest", "1 open 2 3 abc def ghi  j", {"1", "open", "2", "3", "abc", "def ghi  j"}},
	SplitCase{"ExactlySix", "1 a b c d e", {"1", "a", "b", "c", "d", "e"}},
	SplitCase{"TabIsNoSeparator", "1\topen", {"1\topen"}}),
	[](const testing::TestParamInfo<SplitCase> &c) { return std::string(c.param.name); });

struct NumberCase {
	const char *name;
	const char *text;
	int64_t value;
};

void PrintTo(const NumberCase &c, std::ostream *os)
{
	*os << '"' << c.text << '"';
}

class NumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, Reads)
{
	EXPECT_EQ(parse_number(GetParam().text), GetParam().value);
}

// Values past either end stop at that end and do not wrap. A text without digits reads as 0, so an
// unreadable id and a real 0 cannot be told apart afterwards.
INSTANTIATE_TEST_SUITE_P(Ids, NumberTest, testing::Values(
	NumberCase{"Zero", "0", 0},
	NumberCase{"Positive", "17", 17},
	NumberCase{"PlusSign", "+17", 17},
	NumberCase{"Negative", "-5", -5},
	NumberCase{"Largest", "9223372036854775807", INT64_MAX},
	NumberCase{"OnePastLargest", "9223372036854775808", INT64_MAX},
	NumberCase{"Smallest", "-9223372036854775808", INT64_MIN},
	NumberCase{"FarBelowSmallest", "-99999999999999999999", INT64_MIN},
	NumberCase{"NoDigits", "abc", 0},
	NumberCase{"Empty", "", 0},
	NumberCase{"DigitsThenText", "12abc", 12},
	NumberCase{"NoHex", "0x10", 0},
	NumberCase{"LeadingZeros", "007", 7}),
	[](const testing::TestParamInfo<NumberCase> &c) { return std::string(c.param.name); });

// Empty input and a text that begins with NUL both give an empty string; the result alone does not
// tell which it was.
TEST(DecodeText, CutAtFirstNul)
{
	EXPECT_EQ(decode_text("aGVsbG8="), "hello");
	EXPECT_EQ(decode_text("YQBi"), "a");          // "a\0b"
	EXPECT_EQ(decode_text("AGFi"), "");           // "\0ab"
	EXPECT_EQ(decode_text(""), "");
	EXPECT_EQ(decode_text("w6k="), "\xc3\xa9");   // UTF-8 passes through
}

// Besides the range of each side, the area may not pass 3000000: 1875 x 1600 is exactly that and
// passes, 2560 x 1171 is 2997760 and passes, 2560 x 1172 is 3000320 and fails. 4294967616 is 2^32
// + 320, which would look like a good width if it were cut to 32 bits.
TEST(Viewport, Bounds)
{
	struct { int64_t w, h; bool ok; } cases[] = {
		{320, 400, true}, {319, 400, false}, {320, 399, false},
		{2560, 1171, true}, {2560, 1172, false}, {2561, 400, false},
		{320, 1600, true}, {320, 1601, false}, {1875, 1600, true}, {1876, 1600, false},
		{2000, 1600, false}, {1280, 720, true}, {0, 0, false}, {-320, -400, false},
		{4294967616, 720, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(viewport_supported(c.w, c.h), c.ok) << c.w << "x" << c.h;
}

// The scheme is matched in lower case from the very first character, with nothing trimmed, and
// about:blank only as a whole. The last two cases differ in encoding: a lone 0xff byte is not
// UTF-8 and is refused, a proper two-byte character is accepted.
TEST(Urls, WhatLoadAccepts)
{
	struct { const char *url; bool ok; } cases[] = {
		{"http://example.com/", true}, {"https://example.com/", true}, {"about:blank", true},
		{"about:blank#x", false}, {"about:config", false}, {"ftp://example.com/", false},
		{"file:///etc/passwd", false}, {"data:text/html,x", false}, {"javascript:1", false},
		{"HTTP://example.com/", false}, {"http:/x", false}, {"", false}, {" http://x/", false},
		{"http://a/?\xff", false}, {"http://a/\xc3\xa9", true},
	};
	for (auto &c : cases)
		EXPECT_EQ(website_allowed(c.url), c.ok) << c.url;
}

// about:srcdoc is the address of a frame whose document is written inline in the page, so it has
// to pass here. A null address is answered with false.
TEST(Urls, WhereThePageMayGo)
{
	struct { const char *uri; bool ok; } cases[] = {
		{"http://a/", true}, {"https://a/", true}, {"about:blank", true}, {"about:srcdoc", true},
		{"file:///etc/passwd", false}, {"data:text/html,x", false}, {"blob:http://a/1", false},
		{"javascript:alert(1)", false}, {"ftp://a/", false}, {"", false}, {nullptr, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(navigation_allowed(c.uri), c.ok) << (c.uri ? c.uri : "(none)");
}

TEST(Eval, BodyAwaitsOneExpressionAndBoxesItsJson)
{
	const std::string head = "return await (async (v) => {v = v instanceof Promise ? (await new Promise((ok, no) => {";
	const std::string tail = "})((document.title\n));";
	std::string body = eval_body("document.title");
	EXPECT_EQ(body.substr(0, head.size()), head);
	ASSERT_GE(body.size(), tail.size());
	EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
	// The text is refused in the page past the limit, and only it leaves.
	EXPECT_NE(body.find("else if (json.length > 67108864) { json = null; large = true; }"), std::string::npos);
	// A null prototype keeps the returned object from inheriting anything the page may have put on
	// Object.prototype.
	EXPECT_NE(body.find("return {__proto__: null, json, large};"), std::string::npos);
	// A promise whose document goes away is answered with an error.
	EXPECT_NE(body.find("const gone = () => no(\"The page navigated before the script finished.\");"
	                    "addEventListener(\"pagehide\", gone);"), std::string::npos);
	// The line break after the text ends a trailing line comment. Without it, "// note" would
	// swallow the closing brackets and the whole body would fail to parse.
	std::string note = eval_body("1 // note");
	EXPECT_EQ(note.substr(note.size() - 17), "})((1 // note\n));");
}

// Only the compact form passes, without white space between tokens or raw control characters in
// strings. The text goes unquoted into a one-line reply, so a value such as the one starting with
// "1}" and a line break would end that reply and begin a second, forged one.
TEST(Eval, JsonAsJsonStringifyWritesIt)
{
	struct { const char *text; bool ok; } cases[] = {
		{"null", true}, {"true", true}, {"false", true}, {"0", true}, {"-0", true},
		{"12.5e-3", true}, {"1E+9", true}, {"\"\"", true}, {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", true},
		{"\"\xc3\xa9\"", true}, {"[]", true}, {"{}", true}, {"[1,[2,[]],{}]", true},
		{"{\"a\":1,\"b\":{\"c\":[null]}}", true},
		{"", false}, {" 1", false}, {"1 ", false}, {"[1, 2]", false}, {"{\"a\": 1}", false},
		{"1}\n{\"id\":1,\"ok\":true", false}, {"\"a\nb\"", false}, {"\"a\x01\"", false},
		{"\"\\x\"", false}, {"\"\\u12g4\"", false}, {"\"\\u12\"", false}, {"\"open", false},
		{"01", false}, {"1.", false}, {".5", false}, {"-", false}, {"1e", false}, {"+1", false},
		{"tru", false}, {"nul", false}, {"True", false}, {"[1,]", false}, {"[,1]", false},
		{"{\"a\"}", false}, {"{\"a\":}", false}, {"{1:2}", false}, {"{\"a\":1,}", false},
		{"[1}", false}, {"{\"a\":1]", false}, {"[[1]", false}, {"[1]]", false}, {"1 2", false},
		{"[1][2]", false}, {"undefined", false}, {"NaN", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(json_compact(c.text), c.ok) << c.text;
	// Deep nesting needs no stack of the program's own.
	std::string deep(1000000, '[');
	deep += std::string(1000000, ']');
	EXPECT_TRUE(json_compact(deep));
	// One opening bracket fewer leaves the last closing one without a partner.
	EXPECT_FALSE(json_compact(deep.substr(1)));
}

// The wait is the room left below the threshold divided by 8192, held between 10000 and 100000:
// with 8192 x 50000 bytes left it is 50000. At or past the threshold the room is zero or negative
// and the lower bound applies.
TEST(Memory, SamplesComeFasterNearTheKillThreshold)
{
	// Widened to 64 bits before the shift, so the byte count cannot overflow an int.
	const int64_t kill = int64_t{page_memory_kill} << 20, growth = 8192;
	struct { int64_t resident; gint64 wait; } cases[] = {
		{0, 100000}, {kill - growth * 100001, 100000}, {kill - growth * 100000, 100000},
		{kill - growth * 99999, 99999}, {kill - growth * 50000, 50000},
		{kill - growth * 10001, 10001}, {kill - growth * 10000, 10000}, {kill - growth * 9999, 10000},
		{kill, 10000}, {kill + (int64_t{1} << 30), 10000},
	};
	for (auto &c : cases)
		EXPECT_EQ(sample_wait(c.resident), c.wait) << c.resident;
}

// The second number counts resident pages and is multiplied by the page size. Since 0 is a valid
// answer, a missing or unreadable second number gives -1. The third case has more pages than 32
// signed bits hold.
TEST(Memory, ResidentFromStatm)
{
	EXPECT_EQ(statm_resident("2367 852 600 2 0 300 0\n", 4096), int64_t{852} * 4096);
	EXPECT_EQ(statm_resident("0 0 0 0 0 0 0", 4096), 0);
	EXPECT_EQ(statm_resident("9000000000 3000000000 1 1 0 1 0", 4096), int64_t{3000000000} * 4096);
	EXPECT_EQ(statm_resident("2367", 4096), -1);
	EXPECT_EQ(statm_resident("", 4096), -1);
	EXPECT_EQ(statm_resident("a b", 4096), -1);
}

// The preview is 720 wide and its height follows the picture's shape: 1440 x 720 / 2560 is 405.
// The result is at least 1, as for 1441 x 1, and a width of zero or less counts as 1, so 0 x 5
// gives 5 x 720 = 3600 and no division by zero.
TEST(Preview, Height)
{
	struct { int w, h, out; } cases[] = {
		{2560, 1440, 405}, {640, 800, 900}, {720, 1001, 1001}, {1441, 1, 1},
		{720, 0, 1}, {0, 5, 3600}, {-3, 2, 1440}, {5120, 3200, 450}, {1439, 2, 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(preview_height(c.w, c.h), c.out) << c.w << "x" << c.h;
}

// Four bytes per pixel without row padding: 2560 x 1440 x 4 is 14745600.
TEST(Frame, Header)
{
	EXPECT_EQ(frame_header(2560, 1440), "{\"width\":2560,\"height\":1440,\"bytes\":14745600}");
	EXPECT_EQ(frame_header(640, 800), "{\"width\":640,\"height\":800,\"bytes\":2048000}");
}

// cairo's 32-bit pixels as the machine stores them.
std::vector<uint32_t> row(std::initializer_list<uint32_t> pixels)
{
	return pixels;
}

std::vector<uint8_t> scale(const std::vector<uint32_t> &px, int w, int h, bool alpha, int ow, int oh)
{
	// The rows are packed, so the stride is the width times four; SkipsRowPadding covers wider
	// strides.
	return scale_to_rgb(reinterpret_cast<const uint8_t *>(px.data()), w, h, w * 4, alpha, ow, oh);
}

TEST(Scale, ReducingAveragesEachArea)
{
	auto px = row({0xffff0000, 0xff0000ff, 0xff00ff00, 0xff00ff00});
	// Red and blue average to 127.5 in each channel, which rounds up to 128.
	EXPECT_EQ(scale(px, 4, 1, true, 2, 1), (std::vector<uint8_t>{128, 0, 128, 0, 255, 0}));
	// 3 to 2: each output pixel covers one and a half source pixels.
	auto grey = row({0xff000000, 0xff5a5a5a, 0xffb4b4b4});
	// The greys are 0, 90 and 180. The first output pixel is (0 + 90 / 2) / 1.5 = 30, the second
	// (90 / 2 + 180) / 1.5 = 150.
	EXPECT_EQ(scale(grey, 3, 1, true, 2, 1), (std::vector<uint8_t>{30, 30, 30, 150, 150, 150}));
	// Rows too: 1 x 4 to 1 x 2.
	auto column = row({0xffff0000, 0xff0000ff, 0xff00ff00, 0xff00ff00});
	EXPECT_EQ(scale(column, 1, 4, true, 1, 2), (std::vector<uint8_t>{128, 0, 128, 0, 255, 0}));
}

// Greys of 0, step, 2 x step, ... down one column.
std::vector<uint32_t> grey_column(int n, uint32_t step)
{
	std::vector<uint32_t> px;
	for (int i = 0; i < n; i++) {
		// The largest value, (n - 1) x step, must stay within 255 or it spills into the next
		// channel; ten steps of 20 reach 180.
		uint32_t v = static_cast<uint32_t>(i) * step;
		px.push_back(0xff000000u | v << 16 | v << 8 | v);
	}
	return px;
}

TEST(Scale, ManyRowsPerOutputRow)
{
	// Five rows each (the usual 1440 to 405 takes four or five): means 40 and 140.
	EXPECT_EQ(scale(grey_column(10, 20), 1, 10, true, 1, 2),
	          (std::vector<uint8_t>{40, 40, 40, 140, 140, 140}));
	// Ten rows each: means 45 and 145.
	EXPECT_EQ(scale(grey_column(20, 10), 1, 20, true, 1, 2),
	          (std::vector<uint8_t>{45, 45, 45, 145, 145, 145}));
	// 2560 x 1440 of one colour stays that colour at 720 x 405.
	std::vector<uint32_t> page(2560 * 1440, 0xff336699);
	// Both ratios are 3.56, so area edges fall inside source pixels. The partial weights have to
	// add up to one, or the flat colour would drift.
	auto out = scale(page, 2560, 1440, true, 720, 405);
	ASSERT_EQ(out.size(), 720u * 405u * 3u);
	// ASSERT ends the test at the first wrong pixel; EXPECT could report all 291600.
	for (size_t i = 0; i < out.size(); i += 3)
		ASSERT_EQ((std::vector<uint8_t>{out[i], out[i + 1], out[i + 2]}), (std::vector<uint8_t>{0x33, 0x66, 0x99})) << i;
}

TEST(Scale, EnlargingInterpolates)
{
	auto px = row({0xff000000, 0xffffffff});
	// Output centres fall at -0.25, 0.25, 0.75 and 1.25 between the source pixels. The outer two
	// are held to the edge pixels, the inner ones give 63.75 and 191.25, rounded to 64 and 191.
	EXPECT_EQ(scale(px, 2, 1, true, 4, 1),
	          (std::vector<uint8_t>{0, 0, 0, 64, 64, 64, 191, 191, 191, 255, 255, 255}));
}

TEST(Scale, SkipsRowPadding)
{
	// 1 x 2 picture with a stride of 8 bytes: the second 4 bytes of each row are padding.
	uint32_t px[] = {0xffff0000, 0xdeadbeef, 0xff0000ff, 0xdeadbeef};
	// If the stride were taken as width x 4, the padding value would come out as the second row.
	auto out = scale_to_rgb(reinterpret_cast<const uint8_t *>(px), 1, 2, 8, true, 1, 2);
	EXPECT_EQ(out, (std::vector<uint8_t>{255, 0, 0, 0, 0, 255}));
}

TEST(Scale, StraightColourFromPremultiplied)
{
	auto px = row({0x80400000, 0x00000000, 0x00ff8040});
	// Red 64 at alpha 128 becomes 64 x 255 / 128 = 127.5, rounded to 128. Alpha 0 gives black
	// whatever the colour bits hold, which also avoids dividing by zero.
	EXPECT_EQ(scale(px, 3, 1, true, 3, 1), (std::vector<uint8_t>{128, 0, 0, 0, 0, 0, 0, 0, 0}));
	// Without alpha the top byte is ignored.
	EXPECT_EQ(scale(px, 3, 1, false, 3, 1), (std::vector<uint8_t>{64, 0, 0, 0, 0, 0, 255, 128, 64}));
}

TEST(Jpeg, EncodesAPicture)
{
	std::vector<uint8_t> rgb(720 * 405 * 3, 200);
	auto file = encode_jpeg(rgb.data(), 720, 405);
	ASSERT_TRUE(file);
	ASSERT_GT(file->size(), 4u);
	// A JPEG file begins with the start-of-image marker, ff d8.
	EXPECT_EQ(static_cast<uint8_t>((*file)[0]), 0xff);
	EXPECT_EQ(static_cast<uint8_t>((*file)[1]), 0xd8);
	tjhandle tj = tjInitDecompress();
	int w = 0, h = 0, sub = -1, space = -1;
	ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char *>(file->data()),
	                              file->size(), &w, &h, &sub, &space), 0);
	std::vector<uint8_t> back(720 * 405 * 3);
	ASSERT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char *>(file->data()), file->size(),
	                        back.data(), 720, 0, 405, TJPF_RGB, 0), 0);
	tjDestroy(tj);
	EXPECT_EQ(w, 720);
	EXPECT_EQ(h, 405);
	EXPECT_EQ(sub, TJSAMP_420);
	// JPEG loses detail, so the grey may come back slightly off.
	EXPECT_NEAR(back[1000], 200, 2);
	// Quality 65 scales the standard tables to 70 %: the luminance table's
	// first entry, 16, becomes 11 (quality 64 gives 12, 66 gives 11 too, 70 gives 10).
	size_t dqt = file->find("\xff\xdb");
	// Two marker bytes and two length bytes come first, so offset 4 holds the precision and table
	// number and offset 5 the first entry. In whole numbers (16 x 70 + 50) / 100 is 11.
	ASSERT_NE(dqt, std::string::npos);
	EXPECT_EQ(static_cast<uint8_t>((*file)[dqt + 4]), 0x00);  // 8-bit table 0
	EXPECT_EQ(static_cast<uint8_t>((*file)[dqt + 5]), 11);
}

// Replies go to the protocol stream; here a pipe the test reads.
class Replies : public testing::Test {
protected:
	int fds[2] = {-1, -1};
	void SetUp() override
	{
		ASSERT_EQ(pipe(fds), 0);
		web.out = fds[1];
	}
	void TearDown() override
	{
		close(fds[0]);
		// After written() this is -1, so the close cannot hit a descriptor number that has been
		// handed out again in the meantime.
		close(fds[1]);
		web.out = -1;
	}
	std::string written()
	{
		// The write end must be closed first: read reports the end only when no writer is left,
		// and the loop would otherwise wait forever. Nothing can be written after this call, and
		// the replies must fit the pipe because they are read only here.
		close(fds[1]);
		web.out = fds[1] = -1;
		std::string text;
		char buf[4096];
		ssize_t n;
		while ((n = read(fds[0], buf, sizeof buf)) > 0)
			text.append(buf, static_cast<size_t>(n));
		return text;
	}
};

TEST_F(Replies, Lines)
{
	reply_ok(-3);
	reply_error(INT64_MAX, "Say \"hi\"\\\n\x01.");
	reply_error(4, "");
	reply_value(5, "[1,2]");
	emit_event("crashed");
	EXPECT_EQ(written(),
		"{\"id\":-3,\"ok\":true}\n"
		"{\"id\":9223372036854775807,\"error\":\"Say \\\"hi\\\"\\\\\\u000a\\u0001.\"}\n"
		"{\"id\":4,\"error\":\"The website renderer failed.\"}\n"
		"{\"id\":5,\"value\":[1,2]}\n"
		"{\"event\":\"crashed\"}\n");
}

// Commands that are answered before any page exists.
TEST_F(Replies, BeforeOpen)
{
	// Ten lines give eight replies: "8" and the empty line have no command and get none. Command
	// names are case-sensitive, a missing height counts as an unsupported viewport, and the
	// unreadable id "x" is answered as 0.
	handle_line("1 load aHR0cDovL2Ev");
	handle_line("2 eval");
	handle_line("3 frame");
	handle_line("4 preview");
	handle_line("5 open 319 400");
	handle_line("6 open 320");
	handle_line("7 Open 320 400");
	handle_line("8");
	handle_line("");
	handle_line("x load");
	EXPECT_EQ(written(),
		"{\"id\":1,\"error\":\"The capture browser is closed.\"}\n"
		"{\"id\":2,\"error\":\"The capture browser is closed.\"}\n"
		"{\"id\":3,\"error\":\"The capture browser is closed.\"}\n"
		"{\"id\":4,\"error\":\"The capture browser is closed.\"}\n"
		"{\"id\":5,\"error\":\"Choose a supported viewport.\"}\n"
		"{\"id\":6,\"error\":\"Choose a supported viewport.\"}\n"
		"{\"id\":7,\"error\":\"Unknown command.\"}\n"
		"{\"id\":0,\"error\":\"The capture browser is closed.\"}\n");
}

TEST_F(Replies, WritesVectorsWhole)
{
	std::string a = "abc", b(100000, 'x'), c = "\n";
	struct iovec parts[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
	std::string got;
	// The pipe holds less than this: read while writing.
	std::thread reader([&] {
		char buf[8192];
		ssize_t n;
		while ((n = read(fds[0], buf, sizeof buf)) > 0)
			got.append(buf, static_cast<size_t>(n));
	});
	EXPECT_TRUE(write_out_vector(parts, 3));
	// The reader finishes only once the write end is closed, so this comes before join. The text
	// in got may be looked at only after join, when the thread no longer appends to it.
	close(fds[1]);
	web.out = fds[1] = -1;
	reader.join();
	EXPECT_EQ(got, a + b + c);
}

// Memory lent to a pipe is given back exactly when the host has read its
// last byte, the oldest first; copied lines in between count as bytes.
TEST_F(Replies, LentMemoryComesBackOnceRead)
{
	std::vector<char> a(40000, 'a'), b(5000, 'b');
	// Different end bytes make a lost or misplaced edge show in the final comparison.
	a[0] = 'A';
	a.back() = 'Z';
	int back[2] = {0, 0};
	// Counts instead of setting a flag, so that memory given back twice would show.
	auto note = [](void *count) { ++*static_cast<int *>(count); };
	// Two pieces, as a padded frame's rows go; all of it fits the pipe.
	struct iovec first[] = {{a.data(), 30000}, {a.data() + 30000, 10000}};
	struct iovec second[] = {{b.data(), b.size()}};
	ASSERT_TRUE(lend_out_vector(first, 2, note, &back[0]));
	ASSERT_TRUE(write_out("line\n", 5));
	ASSERT_TRUE(lend_out_vector(second, 1, note, &back[1]));
	EXPECT_EQ(back[0], 0);
	std::string got(a.size() + 5 + b.size(), '\0');
	// GoogleTest allows ASSERT only in functions that return void, and a failure here leaves just
	// the lambda.
	auto take = [&](size_t from, size_t count) {
		ASSERT_EQ(read(fds[0], &got[from], count), static_cast<ssize_t>(count));
	};
	take(0, a.size() - 1);
	// True means that some memory is still lent out.
	EXPECT_TRUE(return_lent());
	EXPECT_EQ(back[0], 0);  // one byte of it still in the pipe
	take(a.size() - 1, 1);
	EXPECT_TRUE(return_lent());
	EXPECT_EQ(back[0], 1);
	EXPECT_EQ(back[1], 0);
	// Reads the copied line and all but one byte of the second block. The line's five bytes must
	// be counted too, or the second block would seem finished at the wrong moment.
	take(a.size(), 5 + b.size() - 1);
	EXPECT_TRUE(return_lent());
	EXPECT_EQ(back[1], 0);
	take(got.size() - 1, 1);
	EXPECT_FALSE(return_lent());
	EXPECT_EQ(back[0], 1);
	EXPECT_EQ(back[1], 1);
	EXPECT_EQ(got, std::string(a.begin(), a.end()) + "line\n" + std::string(b.begin(), b.end()));
}

// The stream's pipe is made as large as the system allows a pipe.
TEST_F(Replies, WidensThePipe)
{
	g_autofree char *text = nullptr;
	ASSERT_TRUE(g_file_get_contents("/proc/sys/fs/pipe-max-size", &text, nullptr, nullptr));
	long most = std::min(strtol(text, nullptr, 10), 64L << 20);
	// A new pipe still has its default size; the first write is what widens it.
	EXPECT_EQ(fcntl(fds[1], F_GETPIPE_SZ), 65536);
	ASSERT_TRUE(write_out("x", 1));
	EXPECT_EQ(fcntl(fds[1], F_GETPIPE_SZ), most);
}

// Where the stream is no pipe, lent memory is copied and given back at the
// next check, read or not.
TEST(Lending, CopiesToASocket)
{
	int pair[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
	web.out = pair[0];
	std::string data(3000, 'q');
	struct iovec part = {data.data(), data.size()};
	int back = 0;
	EXPECT_TRUE(lend_out_vector(&part, 1, [](void *count) { ++*static_cast<int *>(count); }, &back));
	// Even though the bytes were copied, the callback waits for return_lent and does not run
	// inside the lending call.
	EXPECT_EQ(back, 0);
	EXPECT_FALSE(return_lent());
	EXPECT_EQ(back, 1);
	std::string got(data.size(), '\0');
	// MSG_WAITALL makes one call wait for all 3000 bytes, where a plain recv may return fewer.
	EXPECT_EQ(recv(pair[1], got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(data.size()));
	EXPECT_EQ(got, data);
	// Its queue was made as large as the system lets it, up to 4 MiB (the
	// kernel doubles what it is given).
	g_autofree char *text = nullptr;
	ASSERT_TRUE(g_file_get_contents("/proc/sys/net/core/wmem_max", &text, nullptr, nullptr));
	int queue = 0;
	socklen_t size = sizeof queue;
	ASSERT_EQ(getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &queue, &size), 0);
	EXPECT_EQ(queue, 2 * std::min(strtol(text, nullptr, 10), 4L << 20));
	web.out = -1;
	close(pair[0]);
	close(pair[1]);
}

// A stream that cannot tell what it holds (no FIONREAD) still gets its
// copies given back.
TEST(Lending, CopiesToAStreamThatTellsNothing)
{
	web.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(web.out, 0);
	std::string data(5000, 'n');
	struct iovec part = {data.data(), data.size()};
	int back = 0;
	EXPECT_TRUE(lend_out_vector(&part, 1, [](void *count) { ++*static_cast<int *>(count); }, &back));
	EXPECT_FALSE(return_lent());
	EXPECT_EQ(back, 1);
	close(web.out);
	web.out = -1;
}

} // namespace

namespace {

// True only when the new address has a fragment and the rest matches, since going to an address
// without one loads the page again. Addresses are compared in normal form: port 80 is dropped for
// http and an empty path equals "/". With no current address there is nothing to stay in, so the
// answer is false.
TEST(Urls, SameDocument)
{
	struct { const char *current; const char *url; bool same; } cases[] = {
		{"http://a/x", "http://a/x#y", true},
		{"http://a/x#y", "http://a/x#z", true},
		{"http://a/x#y", "http://a/x#y", true},
		{"http://a/x", "http://a/x#", true},
		{"http://a:80/x?q=1", "http://a/x?q=1#f", true},
		{"http://a/", "http://a#f", true},
		{"http://a/x#y", "http://a/x", false},
		{"http://a/x", "http://a/x", false},
		{"http://a/x", "http://a/z#y", false},
		{"http://a/x?q=1", "http://a/x?q=2#f", false},
		{"http://a/x", "https://a/x#y", false},
		{"about:blank", "http://a/x#y", false},
		{nullptr, "http://a/x#y", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(same_document(c.current, c.url), c.same)
			<< (c.current ? c.current : "(none)") << " -> " << c.url;
}

} // namespace
