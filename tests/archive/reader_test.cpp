// The exported functions end to end, and several threads on one handle.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "glimsel_archive.h"
#include "test_tree.h"

namespace {

std::string content(int i)
{
	// Sizes from 0 up to a few hundred KiB, so both copy paths are used.
	size_t size = i % 7 == 0 ? 0 : size_t(i) * 997 % 300000;
	std::string s(size, '\0');
	// The first byte is the low byte of i and each next one is 31 higher, modulo 256. Data from
	// another file or from a shifted offset therefore does not compare equal.
	for (size_t k = 0; k < size; k++)
		s[k] = char((k * 31 + size_t(i)) & 0xff);
	return s;
}

// Files share 15 directories, and the full number at the end keeps the names unique: 8 gives
// "d3/e2/f8".
std::string name(int i)
{
	std::string s = "d";
	s += std::to_string(i % 5);
	s += "/e";
	s += std::to_string(i % 3);
	s += "/f";
	s += std::to_string(i);
	return s;
}

TEST(Archive, PackThenReadFromManyThreads)
{
	TempDir dir;
	const int files = 60;
	for (int i = 0; i < files; i++)
		writeFile(dir.path + "/src/" + name(i), content(i));
	std::string out = dir.path + "/out.asar";
	ASSERT_EQ(asar_pack((dir.path + "/src").c_str(), out.c_str(), nullptr, 0), 1);
	AsarArchive *archive = asar_open(out.c_str());
	ASSERT_NE(archive, nullptr);

	std::atomic<int> wrong{0}, reads{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&, t] {
			for (int round = 0; round < 5; round++) {
				for (int i = 0; i < files; i++) {
					// 7 and 60 have no common factor, so each round reads every file once. Thread
					// and round only move the start: thread 1 begins with 13, 20, 27.
					int f = (i * 7 + t * 13 + round) % files;
					// Preset so that a size left unwritten is noticed, even for an empty file.
					uint64_t size = UINT64_MAX;
					const uint8_t *buf = asar_read_file(archive, name(f).c_str(), &size);
					std::string want = content(f);
					if (!buf || size != want.size() ||
					    std::string(reinterpret_cast<const char *>(buf), size_t(size)) != want)
						wrong++;
					if (buf)
						asar_free_buffer(buf, size);
					reads++;
				}
			}
		});
	}
	for (auto &th : threads)
		th.join();
	// The threads only count; the results are checked here, once they have all been joined.
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_EQ(reads.load(), 8 * 5 * files);

	// Buffers outlive the handle.
	uint64_t size = 0;
	// File 1 has 997 bytes, so there is real content to compare after the close.
	const uint8_t *kept = asar_read_file(archive, name(1).c_str(), &size);
	ASSERT_NE(kept, nullptr);
	asar_close(archive);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(kept), size_t(size)), content(1));
	asar_free_buffer(kept, size);
}

TEST(Archive, EmptyFileGivesAPointerAndNoBytes)
{
	TempDir dir;
	writeFile(dir.path + "/src/e1", "");
	writeFile(dir.path + "/src/e2", "");
	writeFile(dir.path + "/src/four", "1234");
	std::string out = dir.path + "/out.asar";
	ASSERT_EQ(asar_pack((dir.path + "/src").c_str(), out.c_str(), nullptr, 0), 1);
	AsarArchive *archive = asar_open(out.c_str());
	ASSERT_NE(archive, nullptr);
	for (const char *p : {"e1", "e2"}) {
		// 99 shows whether the size is really set to 0.
		uint64_t size = 99;
		const uint8_t *buf = asar_read_file(archive, p, &size);
		EXPECT_NE(buf, nullptr);
		EXPECT_EQ(size, 0u);
		// An empty file still gives a pointer, since null stands for failure. Releasing null is
		// allowed too.
		asar_free_buffer(buf, 0);
		asar_free_buffer(nullptr, 0);
	}
	uint64_t size = 0;
	const uint8_t *buf = asar_read_file(archive, "four", &size);
	ASSERT_NE(buf, nullptr);
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(buf), size_t(size)), "1234");
	asar_free_buffer(buf, size);
	asar_close(archive);
}

} // namespace
