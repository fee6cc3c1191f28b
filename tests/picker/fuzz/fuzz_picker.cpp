// Fuzzes the picker's numbers from outside: the monitor table as GDK gives it
// and the options of the command line, through the mapping of an area onto the
// picture, the drag span and the screen under a point. The input is one byte
// of monitor count (up to 19), 16 bytes per monitor (x, y, width, height),
// 4 bytes of picture size, then the arguments after "crop", NUL-separated.
#include "common/options.h"
#include "picker/cutout.h"
#include "picker/desktop.h"
#include "picker/geometry.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using picker::desk;
using picker::Rect;

namespace {

// Decimal after white space with a sign, saturating at 32 bits.
int32_t reference_coordinate(const char *p)
{
	// These are the six characters that C's isspace accepts in the "C" locale.
	while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
		p++;
	bool negative = *p == '-';
	if (*p == '+' || *p == '-')
		p++;
	int64_t v = 0;
	// Capping at 2^32 keeps v * 10 + 9 far inside 64 bits however many digits follow, and still
	// lies beyond both 32-bit limits. "4294967306" is capped to 4294967296 and then clamped to
	// INT32_MAX.
	for (; *p >= '0' && *p <= '9'; p++)
		v = std::min<int64_t>(v * 10 + (*p - '0'), int64_t{1} << 32);
	v = negative ? -v : v;
	return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The option's value as the scan from the third argument finds it.
const char *reference_arg(const std::vector<char *> &argv, const char *name, const char *fallback)
{
	// A name in last place has no value and is passed over. The step is one, not two, so a value
	// that spells a name also counts as that name: after "--output --x 5", --output is "--x" and
	// --x is "5".
	for (size_t i = 2; i + 1 < argv.size(); i++)
		if (strcmp(argv[i], name) == 0)
			return argv[i + 1];
	return fallback;
}

// Loads the monitors into desk and works the bounding box out again in 64 bits. A refused table
// must leave desk as it was.
void check_table(const Rect *m, int n, int pic_w, int pic_h)
{
	Rect box = desk.box;
	int count = desk.screen_count;
	double sx = desk.scale_x, sy = desk.scale_y;
	if (!picker::set_screens(m, n, pic_w, pic_h)) {
		if (memcmp(&box, &desk.box, sizeof box) != 0 || count != desk.screen_count || sx != desk.scale_x ||
		    sy != desk.scale_y)
			abort();
		// desk outlives one input, so a table from an earlier run would still be there. With a
		// count of 0, check_area returns at once and check_span expects screen index 0.
		desk.screen_count = 0;
		return;
	}
	int kept = std::min(n, picker::max_screens);
	int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
	for (int i = 0; i < kept; i++) {
		if (memcmp(&desk.screens[i], &m[i], sizeof(Rect)) != 0)
			abort();
		// A monitor without area keeps its place in the table but must not stretch the box. If
		// none has area, x0 stays at INT64_MAX, which no 32-bit b.x can equal, so accepting such a
		// table aborts.
		if (m[i].width > 0 && m[i].height > 0) {
			x0 = std::min<int64_t>(x0, m[i].x);
			y0 = std::min<int64_t>(y0, m[i].y);
			x1 = std::max<int64_t>(x1, int64_t{m[i].x} + m[i].width);
			y1 = std::max<int64_t>(y1, int64_t{m[i].y} + m[i].height);
		}
	}
	const Rect &b = desk.box;
	// The sums are made in 64 bits, so a span too wide for a 32-bit width cannot pass by wrapping.
	// set_screens has to refuse it.
	if (desk.screen_count != kept || b.x != x0 || b.y != y0 || int64_t{b.x} + b.width != x1 ||
	    int64_t{b.y} + b.height != y1 || b.width <= 0 || b.height <= 0)
		abort();
	if (desk.scale_x != pic_w / double(b.width) || desk.scale_y != pic_h / double(b.height))
		abort();
}

void check_area(const Rect &area, int pic_w, int pic_h)
{
	if (desk.screen_count == 0)
		return;
	// A mapped box starts at 0 or more, so -7 still in x shows that a failed call wrote nothing
	// there.
	Rect box{-7, -7, -7, -7};
	if (!picker::map_area(desk.box, desk.scale_x, desk.scale_y, pic_w, pic_h, area, &box)) {
		if (box.x != -7)
			abort();
		return;
	}
	if (box.x < 0 || box.y < 0 || box.width < 2 || box.height < 2 || int64_t{box.x} + box.width > pic_w ||
	    int64_t{box.y} + box.height > pic_h)
		abort();
}

// Treats the area as a drag from its corner to its far corner; a negative width or height makes
// the drag run backward.
void check_span(const Rect &area)
{
	for (int i = 0; i < desk.screen_count; i++) {
		const Rect &s = desk.screens[i];
		int32_t x1 = static_cast<int32_t>(std::clamp<int64_t>(int64_t{area.x} + area.width, INT32_MIN, INT32_MAX));
		int32_t y1 = static_cast<int32_t>(std::clamp<int64_t>(int64_t{area.y} + area.height, INT32_MIN, INT32_MAX));
		Rect r = picker::span_in(area.x, area.y, x1, y1, s);
		if (r.width < 0 || r.height < 0)
			abort();
		// Only a span with area has to lie on the screen: an empty one may keep a position outside
		// it.
		if (r.width > 0 && r.height > 0 && s.width > 0 && s.height > 0 &&
		    (r.x < s.x || r.y < s.y || int64_t{r.x} + r.width > int64_t{s.x} + s.width ||
		     int64_t{r.y} + r.height > int64_t{s.y} + s.height))
			abort();
	}
	int at = picker::screen_index_at(desk.screens, desk.screen_count, area.x, area.y);
	// Index 0 is also the answer for a point on no screen. Walking down from the last screen
	// leaves the lowest matching index in first.
	int first = 0;
	for (int i = desk.screen_count - 1; i >= 0; i--) {
		const Rect &s = desk.screens[i];
		if (area.x >= s.x && int64_t{area.x} < int64_t{s.x} + s.width && area.y >= s.y &&
		    int64_t{area.y} < int64_t{s.y} + s.height)
			first = i;
	}
	if (at != first)
		abort();
}

} // namespace

// check_table has to run first, because it fills the desk that check_area and check_span read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const uint8_t *end = data + size;
	// Bytes past the end of the input read as zero, so an input of any length gives a complete set
	// of values.
	auto take = [&](void *out, size_t n) {
		size_t k = std::min<size_t>(n, size_t(end - data));
		memset(out, 0, n);
		memcpy(out, data, k);
		data += k;
	};
	uint8_t n = 0;
	take(&n, 1);
	n %= 20;
	Rect monitors[20];
	take(monitors, n * sizeof(Rect));
	uint16_t pic[2];
	take(pic, sizeof pic);
	// Adding one gives sizes from 1 to 65536, so the picture is never empty.
	int pic_w = pic[0] + 1, pic_h = pic[1] + 1;

	// The arguments: "glimsel-picker crop" and the NUL-separated rest.
	std::string rest(reinterpret_cast<const char *>(data), size_t(end - data));
	std::vector<std::string> words = {"glimsel-picker", "crop"};
	// With <=, an empty rest still gives one empty word, and so does a NUL at the very end. For
	// "a" and a NUL the size is 2: the words are "a" and "", then at is 3 and the loop ends.
	for (size_t at = 0; at <= rest.size();) {
		size_t nul = std::min(rest.find('\0', at), rest.size());
		words.push_back(rest.substr(at, nul - at));
		at = nul + 1;
	}
	// Holds pointers into the strings of words, so it is filled only once words has stopped
	// growing; a later push_back could move them.
	std::vector<char *> argv;
	for (std::string &w : words)
		argv.push_back(w.data());

	check_table(monitors, n, pic_w, pic_h);
	int argc = static_cast<int>(argv.size());
	const char *names[] = {"--x", "--y", "--w", "--h", "--output", "--image", "--mode", "--adjust", "--test-drag"};
	int32_t v[4];
	for (int i = 0; i < 9; i++) {
		const char *got = glimsel::arg(argc, argv.data(), names[i], "0");
		if (got != reference_arg(argv, names[i], "0"))
			abort();
		if (i < 4) {
			v[i] = picker::coordinate(got);
			if (v[i] != reference_coordinate(got))
				abort();
		}
	}
	Rect area{v[0], v[1], v[2], v[3]};
	check_area(area, pic_w, pic_h);
	check_span(area);
	return 0;
}
