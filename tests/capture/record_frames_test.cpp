// frames.cpp with fake producer buffers: which buffers go back to the
// producer, buffers taken away while newest or lent, the rows a copy must
// bring up to date, a segment after a segment, and a stream thread and a
// writer thread at once.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "capture/record/frames.h"

// The producer's buffer as frames.cpp sees it: a name, never looked into.
struct pw_buffer {
	int id;
};

namespace {

const int width = 4, height = 16;
const size_t bytes = (size_t)width * height * 4;

// The byte every pixel of picture `number` holds (never 0xff, the mark of a
// mapping that went away).
unsigned char mark(uint64_t number)
{
	return (unsigned char)(number % 200 + 1);
}

// One fake producer buffer: its name and its mapping.
struct fake_buffer {
	pw_buffer buffer;
	std::vector<unsigned char> pixels = std::vector<unsigned char>(bytes);
};

class Frames : public testing::Test {
protected:
	void SetUp() override
	{
		release_frames();
		frame_shape shape;
		ASSERT_TRUE(ensure_frames({0, 0, width, height}, "bgr0", &shape));
		ASSERT_EQ(shape.width, width);
		ASSERT_EQ(shape.height, height);
	}
	void TearDown() override
	{
		segment_ended();
		release_frames();
	}

	uint64_t made = 0; // pictures published so far

	// A copied picture whose own changed rows are `changed`; the rows
	// frames asked to copy.
	row_band copy(row_band changed = all_rows(height))
	{
		row_band rows;
		unsigned char *target = copy_target(changed, &rows);
		memset(target, mark(++made), bytes);
		publish_copy();
		return rows;
	}
	bool keep(fake_buffer &b)
	{
		memset(b.pixels.data(), mark(made + 1), bytes);
		if (!publish_buffer(&b.buffer, -1, 0, b.pixels.data()))
			return false;
		made++;
		return true;
	}
	std::set<pw_buffer *> give_back()
	{
		pw_buffer *out[max_kept];
		int n = returnable(out);
		return std::set<pw_buffer *>(out, out + n);
	}
};

// Every byte of the source is `value`.
bool holds(frame_source *source, unsigned char value)
{
	const unsigned char *data = start_reading(source);
	bool same = data && std::all_of(data, data + bytes, [&](unsigned char c) { return c == value; });
	done_reading(*source);
	return same;
}

TEST_F(Frames, NewestAndLentBuffersStayKept)
{
	fake_buffer a{{1}}, b{{2}};
	ASSERT_TRUE(keep(a));
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{}); // a is the newest
	frame_source source = {nullptr, -1, 0, false, 0};
	take_newest(&source);
	EXPECT_TRUE(source.borrowed);
	EXPECT_EQ(source.number, 1u);
	ASSERT_TRUE(keep(b));
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{}); // a lent, b the newest
	copy();
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{&b.buffer}); // a still lent
	ASSERT_TRUE(newer_than(source));
	take_newest(&source);
	EXPECT_FALSE(source.borrowed);
	EXPECT_EQ(source.number, 3u);
	EXPECT_TRUE(holds(&source, mark(3)));
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{&a.buffer});
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{}); // given back once
}

TEST_F(Frames, AtMostThreeKeptAtOnce)
{
	fake_buffer b[4] = {{{1}}, {{2}}, {{3}}, {{4}}};
	ASSERT_TRUE(keep(b[0]));
	ASSERT_TRUE(keep(b[1]));
	ASSERT_TRUE(keep(b[2]));
	EXPECT_FALSE(keep(b[3])); // copied instead
	EXPECT_EQ(give_back(), (std::set<pw_buffer *>{&b[0].buffer, &b[1].buffer}));
	// after a give-back only the newest is kept: room again
	EXPECT_TRUE(keep(b[3]));
}

TEST_F(Frames, NewestBufferTakenAwayIsCopiedFirst)
{
	fake_buffer a{{1}};
	copy();
	ASSERT_TRUE(keep(a));
	buffer_removed(&a.buffer);
	memset(a.pixels.data(), 0xff, bytes); // unmapped
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{});
	frame_source source = {nullptr, -1, 0, false, 0};
	ASSERT_TRUE(newer_than(source));
	take_newest(&source);
	EXPECT_FALSE(source.borrowed);
	EXPECT_EQ(source.number, 2u);
	EXPECT_TRUE(holds(&source, mark(2)));
	EXPECT_FALSE(newer_than(source));
}

TEST_F(Frames, NewestFileOutlivesItsBuffer)
{
	fake_buffer a{{1}};
	int fd = memfd_create("picture", MFD_CLOEXEC);
	ASSERT_GE(fd, 0);
	std::vector<unsigned char> picture(bytes + 8, mark(1));
	ASSERT_EQ(write(fd, picture.data(), picture.size()), (ssize_t)picture.size());
	ASSERT_TRUE(publish_buffer(&a.buffer, fd, 8, nullptr));
	close(fd); // the producer's descriptor goes with the buffer
	buffer_removed(&a.buffer);
	frame_source source = {nullptr, -1, 0, false, 0};
	take_newest(&source);
	ASSERT_GE(source.fd, 0);
	EXPECT_EQ(source.offset, 8);
	EXPECT_EQ(source.number, 1u);
	std::vector<unsigned char> read(bytes);
	EXPECT_EQ(pread(source.fd, read.data(), bytes, source.offset), (ssize_t)bytes);
	EXPECT_EQ(read, std::vector<unsigned char>(bytes, mark(1)));
}

TEST_F(Frames, LentBufferTakenAwayGoesOnInTheWritersBuffer)
{
	fake_buffer a{{1}}, b{{2}};
	copy();
	ASSERT_TRUE(keep(a));
	frame_source source = {nullptr, -1, 0, false, 0};
	take_newest(&source);
	ASSERT_TRUE(source.borrowed);
	ASSERT_TRUE(keep(b)); // a is lent only
	buffer_removed(&a.buffer);
	memset(a.pixels.data(), 0xff, bytes); // unmapped
	EXPECT_TRUE(holds(&source, mark(2)));
	EXPECT_FALSE(source.borrowed);
	EXPECT_EQ(source.number, 2u);
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{}); // a forgotten, b the newest
	ASSERT_TRUE(newer_than(source));
	take_newest(&source);
	EXPECT_EQ(source.number, 3u);
	EXPECT_TRUE(holds(&source, mark(3)));
}

TEST_F(Frames, NextSegmentStartsFromTheNewestPicture)
{
	// The writer took the newest copy; the held frame is its old buffer.
	copy();
	copy();
	frame_source source = {nullptr, -1, 0, false, 0};
	take_newest(&source);
	ASSERT_EQ(source.number, 2u);
	segment_ended();
	frame_source next = {nullptr, -1, 0, false, 0};
	ASSERT_TRUE(newer_than(next));
	take_newest(&next);
	EXPECT_EQ(next.number, 2u);
	EXPECT_TRUE(holds(&next, mark(2)));
}

TEST_F(Frames, LentBufferStaysNewestForTheNextSegment)
{
	fake_buffer a{{1}};
	ASSERT_TRUE(keep(a));
	frame_source source = {nullptr, -1, 0, false, 0};
	take_newest(&source);
	segment_ended();
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{}); // still the newest
	frame_source next = {nullptr, -1, 0, false, 0};
	take_newest(&next);
	EXPECT_TRUE(next.borrowed);
	EXPECT_EQ(next.number, 1u);
	segment_ended();
	copy();
	EXPECT_EQ(give_back(), std::set<pw_buffer *>{&a.buffer});
}

TEST_F(Frames, NothingPublishedGivesTheWriterABlankFrame)
{
	frame_source source = {nullptr, -1, 0, false, 0};
	EXPECT_FALSE(newer_than(source));
	take_newest(&source);
	EXPECT_EQ(source.number, 0u);
	EXPECT_TRUE(holds(&source, 0));
	EXPECT_FALSE(has_picture());
	copy();
	EXPECT_TRUE(has_picture());
}

// Rows to copy when the stream's buffer holds a picture `behind` pictures
// older than the new one: the writer takes pictures 3 and 3 + behind - 2,
// which hands picture 3 back to the stream. Picture 4 changes rows 0..2,
// every other one row 10.
row_band rows_behind(uint64_t behind, uint64_t *made)
{
	auto copy = [&](row_band changed) {
		row_band rows;
		unsigned char *target = copy_target(changed, &rows);
		memset(target, mark(++*made), bytes);
		publish_copy();
		return rows;
	};
	for (int i = 0; i < 3; i++)
		copy({10, 11});
	frame_source source = {nullptr, -1, 0, false, 0};
	take_newest(&source);
	copy({0, 2});
	while (*made < 3 + behind - 2)
		copy({10, 11});
	take_newest(&source);
	copy({10, 11});
	return copy({10, 11});
}

TEST_F(Frames, CopyBringsEightPicturesUpToDate)
{
	row_band rows = rows_behind(8, &made);
	EXPECT_EQ(made, 11u);
	EXPECT_EQ(rows.first, 0);
	EXPECT_EQ(rows.end, 11);
}

TEST_F(Frames, CopyPastEightPicturesTakesAllRows)
{
	row_band rows = rows_behind(9, &made);
	EXPECT_EQ(made, 12u);
	EXPECT_EQ(rows.first, 0);
	EXPECT_EQ(rows.end, height);
}

TEST_F(Frames, CopyRowsFollowTheBufferItFills)
{
	EXPECT_EQ(copy({3, 4}).end, height); // a new buffer: all rows
	EXPECT_EQ(copy({3, 4}).end, height);
	row_band rows = copy({5, 6}); // holds picture 1: pictures 2 and 3 changed
	EXPECT_EQ(rows.first, 3);
	EXPECT_EQ(rows.end, 6);
	fake_buffer a{{1}};
	ASSERT_TRUE(keep(a)); // no frame buffer holds picture 4
	rows = copy({7, 8});
	EXPECT_EQ(rows.first, 0);
	EXPECT_EQ(rows.end, height);
}

// A stream thread that publishes copies and producer's buffers, gives
// buffers back, takes some away and scribbles on what it gave back or took
// away, against a writer thread that checks every byte of what it reads and
// that picture numbers never go back, segment after segment.
TEST_F(Frames, StreamAndWriterAtOnce)
{
	const int pool = 6;
	fake_buffer buffers[pool];
	for (int i = 0; i < pool; i++)
		buffers[i].buffer.id = i;
	std::atomic<bool> done{false};
	std::atomic<int> bad{0};
	std::thread stream([&] {
		std::mt19937 random(7);
		std::set<int> ours; // buffers the producer may not touch
		for (int round = 0; round < 200000; round++) {
			for (pw_buffer *b : give_back()) {
				ours.erase(b->id);
				memset(buffers[b->id].pixels.data(), 0xff, bytes); // the producer reuses it
			}
			int pick = (int)(random() % 4);
			if (pick == 0) {
				copy();
			} else if (pick < 3) {
				int free = -1;
				for (int i = 0; i < pool && free < 0; i++)
					if (!ours.count(i))
						free = i;
				if (free >= 0 && keep(buffers[free]))
					ours.insert(free);
				else
					copy();
			} else if (!ours.empty()) {
				int gone = *std::next(ours.begin(), (long)(random() % ours.size()));
				buffer_removed(&buffers[gone].buffer);
				ours.erase(gone);
				memset(buffers[gone].pixels.data(), 0xff, bytes); // unmapped
			}
		}
		done = true;
	});
	uint64_t last = 0;
	while (!done) {
		frame_source source = {nullptr, -1, 0, false, 0};
		for (int i = 0; i < 200 && !done; i++) {
			if (newer_than(source))
				take_newest(&source);
			if (source.number < last)
				bad++;
			last = source.number;
			if (source.number > 0 && !holds(&source, mark(source.number)))
				bad++;
		}
		segment_ended();
	}
	stream.join();
	EXPECT_EQ(bad, 0);
	EXPECT_GT(last, 0u);
}

} // namespace
