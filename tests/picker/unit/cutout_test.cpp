// save_area on a picture set up in memory: the result and error lines, the
// PNG's pixels, and what a failed save leaves behind.
#include "picker/cutout.h"
#include "picker/desktop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using picker::desk;
using picker::Rect;

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(f), {});
}

// A folder that cannot be opened gives an empty set. The tests compare the whole set, so a stray
// temporary file shows up as an extra name.
std::set<std::string> names_in(const std::string &dir)
{
	std::set<std::string> names;
	DIR *d = opendir(dir.c_str());
	while (dirent *e = d ? readdir(d) : nullptr)
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
			names.insert(e->d_name);
	if (d)
		closedir(d);
	return names;
}

// Gives each test a temporary folder of its own and fills the global desk by hand, so save_area
// runs without a real screen. The fixture owns desk.picture and releases it in TearDown.
class SaveArea : public testing::Test {
protected:
	std::string dir;

	void SetUp() override
	{
		char *d = g_dir_make_tmp("picker-cutout-XXXXXX", nullptr);
		ASSERT_NE(d, nullptr);
		dir = d;
		g_free(d);
		// 512 x 256 pixels of noise (PNG cannot shrink it) showing the
		// desktop box (100, 50, 256, 128): scale 2.
		desk.picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 512, 256);
		guchar *px = gdk_pixbuf_get_pixels(desk.picture);
		int stride = gdk_pixbuf_get_rowstride(desk.picture);
		// The fixed seed makes the same picture in every run. The arithmetic wraps at 32 bits by
		// design, and the top byte is used because the low bits of such a generator repeat after
		// short periods.
		uint32_t seed = 12345;
		for (int y = 0; y < 256; y++)
			for (int x = 0; x < 512 * 3; x++) {
				seed = seed * 1664525u + 1013904223u;
				px[y * stride + x] = static_cast<guchar>(seed >> 24);
			}
		desk.box = Rect{100, 50, 256, 128};
		desk.screens[0] = desk.box;
		desk.screen_count = 1;
		// Must agree with the sizes above: 512 / 256 and 256 / 128 are both 2. A change to the
		// picture or the box has to change this too, as set_screens is not called here.
		desk.scale_x = desk.scale_y = 2.0;
	}

	void TearDown() override
	{
		g_clear_object(&desk.picture);
		// rmdir removes only an empty folder, so the files go first.
		for (const auto &n : names_in(dir))
			std::remove((dir + "/" + n).c_str());
		rmdir(dir.c_str());
	}

	// Runs save_area and returns {result, the line written}.
	std::pair<bool, std::string> save(const Rect &area, const std::string &path, const char *json)
	{
		// The capture has to surround the call, and GoogleTest allows one capture of standard
		// output at a time, so each must be fetched before the next begins.
		testing::internal::CaptureStdout();
		bool ok = picker::save_area(area, path.c_str(), json);
		return {ok, testing::internal::GetCapturedStdout()};
	}

	// The saved file holds exactly the picture's pixels of box.
	void expect_pixels(const std::string &path, const Rect &box)
	{
		GError *error = nullptr;
		GdkPixbuf *saved = gdk_pixbuf_new_from_file(path.c_str(), &error);
		ASSERT_NE(saved, nullptr) << (error ? error->message : "");
		ASSERT_EQ(gdk_pixbuf_get_width(saved), box.width);
		ASSERT_EQ(gdk_pixbuf_get_height(saved), box.height);
		// The comparison below counts three bytes per pixel, so an alpha channel would put it out
		// of step.
		ASSERT_EQ(gdk_pixbuf_get_n_channels(saved), 3);
		const guchar *a = gdk_pixbuf_get_pixels(saved);
		const guchar *b = gdk_pixbuf_get_pixels(desk.picture);
		int sa = gdk_pixbuf_get_rowstride(saved), sb = gdk_pixbuf_get_rowstride(desk.picture);
		// Rows are compared one by one because each may end in padding and the two pictures have
		// different strides. A failed ASSERT here ends only this helper; the calling test goes on.
		for (int y = 0; y < box.height; y++)
			ASSERT_EQ(std::memcmp(a + y * sa, b + (box.y + y) * sb + box.x * 3, box.width * 3), 0)
				<< "row " << y;
		g_object_unref(saved);
	}
};

TEST_F(SaveArea, SavesTheMappedPixelsAndWritesTheLine)
{
	std::string path = dir + "/a\"b\\c\tü.png";
	// The quote, the backslash and the tab are escaped as JSON requires, while the UTF-8 letter
	// passes through unchanged.
	std::string escaped = dir + "/a\\\"b\\\\c\\u0009ü.png";
	auto [ok, line] = save({110, 60, 20, 10}, path, "{\"display\":0}");
	EXPECT_TRUE(ok);
	EXPECT_EQ(line, "{\"state\":\"done\",\"intent\":\"image\",\"path\":\"" + escaped +
				"\",\"width\":40,\"height\":20,\"area\":{\"display\":0}}\n");
	// The area's offset in the desktop box is doubled: (110 - 100) * 2 = 20 and (60 - 50) * 2 =
	// 20, and 20 x 10 becomes 40 x 20.
	expect_pixels(path, {20, 20, 40, 20});
	EXPECT_EQ(names_in(dir), std::set<std::string>{"a\"b\\c\tü.png"});

	// No area object: no "area" member. An area partly off the picture is cut to it.
	std::tie(ok, line) = save({340, 170, 100, 100}, dir + "/x.png", nullptr);
	EXPECT_TRUE(ok);
	EXPECT_EQ(line, "{\"state\":\"done\",\"intent\":\"image\",\"path\":\"" + dir +
				"/x.png\",\"width\":32,\"height\":16}\n");
	// The start is (340 - 100) * 2 = 480 and (170 - 50) * 2 = 240, which leaves 512 - 480 = 32
	// columns and 256 - 240 = 16 rows.
	expect_pixels(dir + "/x.png", {480, 240, 32, 16});
}

TEST_F(SaveArea, ReplacesAnEarlierFileAndKeepsItsMode)
{
	std::string path = dir + "/shot.png";
	std::ofstream(path) << "earlier";
	// A new file under the common umask of 022 would get 0644, so finding 0640 afterwards shows
	// that the mode was carried over.
	ASSERT_EQ(chmod(path.c_str(), 0640), 0);
	auto [ok, line] = save({100, 50, 8, 8}, path, nullptr);
	EXPECT_TRUE(ok) << line;
	expect_pixels(path, {0, 0, 16, 16});
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0640u);
	EXPECT_EQ(names_in(dir), std::set<std::string>{"shot.png"});
}

TEST_F(SaveArea, NewFileGetsTheUsualMode)
{
	// The umask belongs to the whole process, so it is pinned for the save and put back straight
	// after it. 0666 without 022 gives the 0644 expected below.
	mode_t old = umask(022);
	auto [ok, line] = save({100, 50, 8, 8}, dir + "/new.png", nullptr);
	umask(old);
	EXPECT_TRUE(ok) << line;
	struct stat st;
	ASSERT_EQ(stat((dir + "/new.png").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(SaveArea, AFailedSaveLeavesTheEarlierFileWhole)
{
	std::string path = dir + "/shot.png";
	std::ofstream(path) << "earlier picture";
	// Files may grow to 4 KiB only; the cut-out's PNG is about 390 KiB.
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
	// The hard limit stays as it was: an unprivileged process that lowers it cannot raise it
	// again, and the restore would fail.
	struct rlimit small = {4096, old.rlim_max};
	// By default SIGXFSZ kills the process. When it is ignored, the write past the limit fails
	// with EFBIG, whose text is the "File too large" expected below.
	auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
	auto [ok, line] = save({100, 50, 256, 128}, path, nullptr);
	// The limit covers every file this process writes, so it is lifted before the checks.
	setrlimit(RLIMIT_FSIZE, &old);
	std::signal(SIGXFSZ, old_handler);

	EXPECT_FALSE(ok);
	EXPECT_EQ(line, "{\"state\":\"error\",\"code\":\"write\",\"error\":\"Error writing to image file: File too large\"}\n");
	EXPECT_EQ(read_file(path), "earlier picture");
	EXPECT_EQ(names_in(dir), std::set<std::string>{"shot.png"}) << "no temporary file is left";
}

TEST_F(SaveArea, AreaOffThePictureWritesTheAreaError)
{
	// In turn: an area starting at the box's right edge (100 + 256 = 356), one of no width, one
	// ending exactly at the top left corner (90 + 10 = 100, 40 + 10 = 50), and one ending at x =
	// 100, where the box begins.
	struct {
		Rect area;
	} cases[] = {{{356, 50, 10, 10}}, {{100, 50, 0, 10}}, {{90, 40, 10, 10}}, {{0, 0, 100, 100}}};
	for (const auto &c : cases) {
		auto [ok, line] = save(c.area, dir + "/none.png", nullptr);
		EXPECT_FALSE(ok);
		EXPECT_EQ(line, "{\"state\":\"error\",\"code\":\"area\",\"error\":\"That area is no longer on screen.\"}\n");
	}
	// The last pixel of the desktop box is 2 x 2 picture pixels: saved.
	auto [ok, line] = save({355, 177, 10, 10}, dir + "/corner.png", nullptr);
	EXPECT_TRUE(ok) << line;
	// (355 - 100) * 2 = 510 and (177 - 50) * 2 = 254, so two columns and two rows are left of the
	// 10 x 10 asked for.
	expect_pixels(dir + "/corner.png", {510, 254, 2, 2});
	EXPECT_EQ(names_in(dir), std::set<std::string>{"corner.png"});
}

TEST_F(SaveArea, DevicesAreWrittenInPlace)
{
	// A rename would put a regular file where the device was.
	auto [ok, line] = save({100, 50, 8, 8}, "/dev/null", nullptr);
	EXPECT_TRUE(ok) << line;
	struct stat st;
	ASSERT_EQ(stat("/dev/null", &st), 0);
	EXPECT_TRUE(S_ISCHR(st.st_mode));

	// On Linux, /dev/full answers each write with ENOSPC, which makes a write error without
	// filling a disk.
	std::tie(ok, line) = save({100, 50, 8, 8}, "/dev/full", nullptr);
	EXPECT_FALSE(ok);
	// rfind from position 0 tests for a prefix. Only the start of the line and the system's reason
	// are checked, not the words between them.
	EXPECT_EQ(line.rfind("{\"state\":\"error\",\"code\":\"write\",\"error\":\"", 0), 0u) << line;
	EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
}

TEST_F(SaveArea, MissingFolderGivesTheSaversMessage)
{
	std::string path = dir + "/gone/x.png";
	auto [ok, line] = save({100, 50, 8, 8}, path, nullptr);
	EXPECT_FALSE(ok);
	// The curly quotes around the path need no escape in JSON and are expected as plain UTF-8.
	EXPECT_EQ(line, "{\"state\":\"error\",\"code\":\"write\",\"error\":\"Failed to open \u201c" + path +
				"\u201d for writing: No such file or directory\"}\n");
}

} // namespace
