#include "capture/record/frames.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

// Each picture has a number. Three frame buffers hold copied pictures and
// change roles by exchange, never by copy: the stream thread fills `back`
// without the lock, then exchanges it with `frame`, the newest copy; the
// writer exchanges its own, `front`, with `frame` when that holds a newer
// picture. A producer's buffer may be the newest picture instead (`direct`),
// and the writer may lend it to the pipe (`lent`).
static const int history = 8;
static struct {
	std::mutex lock;              // guards everything below but the stream
	                              // thread's own (back's pixels, kept, changed)
	unsigned char *frame;         // the newest copied picture
	uint64_t frame_number;
	int32_t frame_width, frame_height;
	const char *frame_format;
	std::atomic<bool> has_frame;  // a picture was published; never cleared
	unsigned char *back;          // the stream thread's buffer
	uint64_t back_number;
	unsigned char *front;         // the writer's buffer, kept between segments
	uint64_t front_number;
	uint64_t pictures;            // number of the newest picture made
	row_band changed[history];    // rows changed by picture n, at n % history

	pw_buffer *kept[max_kept];    // producer's buffers not given back yet
	int n_kept;
	pw_buffer *direct;            // the newest picture as the producer's buffer, or null
	uint64_t direct_number;       // its number; 0 for none
	int direct_fd = -1;           // its memory file (our own descriptor), or -1
	loff_t direct_offset;
	const unsigned char *direct_data; // without a file: the frame in its mapping

	pw_buffer *lent;              // the buffer the writer reads, or null
	uint64_t lent_number;
	const unsigned char *lent_data; // its mapping when that is what the writer reads
	int lent_fd = -1;             // the writer's descriptor of its file, or -1
	// The writer reads a lent mapping only under lend_lock, and not once
	// lent_gone is set. Both change with lock held too (lock first).
	std::mutex lend_lock;
	bool lent_gone;
} frames;

unsigned char *frame_alloc(size_t size)
{
	void *frame = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return frame == MAP_FAILED ? nullptr : static_cast<unsigned char *>(frame);
}

void frame_free(unsigned char *frame, size_t size)
{
	if (frame)
		munmap(frame, size);
}

// Bytes in a frame buffer. Called with the lock held.
static size_t bytes_held()
{
	return (size_t)frames.frame_width * (size_t)frames.frame_height * 4;
}

frame_shape current_shape()
{
	std::lock_guard<std::mutex> hold(frames.lock);
	return {frames.frame_width, frames.frame_height, frames.frame_format};
}

size_t frame_bytes()
{
	std::lock_guard<std::mutex> hold(frames.lock);
	return bytes_held();
}

bool has_picture()
{
	return frames.has_frame;
}

bool ensure_frames(const crop_region &region, const char *format, frame_shape *shape)
{
	std::lock_guard<std::mutex> hold(frames.lock);
	if (!frames.frame) {
		int32_t width, height;
		size_t size;
		if (!frame_size(region, &width, &height, &size))
			return false;
		unsigned char *buffers[3] = {frame_alloc(size), frame_alloc(size), frame_alloc(size)};
		if (!buffers[0] || !buffers[1] || !buffers[2]) {
			for (unsigned char *b : buffers)
				frame_free(b, size);
			return false;
		}
		frames.frame_width = width;
		frames.frame_height = height;
		frames.frame_format = format;
		frames.frame = buffers[0];
		frames.back = buffers[1];
		frames.front = buffers[2];
	}
	*shape = {frames.frame_width, frames.frame_height, frames.frame_format};
	return true;
}

// The producer's buffer is no longer the newest picture. Called with the
// lock held.
static void forget_direct()
{
	frames.direct = nullptr;
	frames.direct_data = nullptr;
	if (frames.direct_fd >= 0)
		close(frames.direct_fd);
	frames.direct_fd = -1;
}

unsigned char *copy_target(row_band changed, row_band *rows)
{
	// back_number and pictures change on this thread only
	uint64_t number = frames.pictures + 1;
	frames.changed[number % history] = changed;
	if (frames.back_number == 0 || number - frames.back_number > (uint64_t)history) {
		*rows = all_rows(frames.frame_height);
		return frames.back;
	}
	row_band band = {frames.frame_height, 0};
	for (uint64_t n = frames.back_number + 1; n <= number; n++) {
		const row_band &b = frames.changed[n % history];
		if (b.first < b.end)
			band = {std::min(band.first, b.first), std::max(band.end, b.end)};
	}
	*rows = band;
	return frames.back;
}

void publish_copy()
{
	std::lock_guard<std::mutex> hold(frames.lock);
	std::swap(frames.back, frames.frame);
	frames.back_number = frames.frame_number;
	frames.frame_number = ++frames.pictures;
	frames.has_frame = true;
	forget_direct();
}

bool publish_buffer(pw_buffer *buffer, int fd, loff_t offset, const unsigned char *data)
{
	if (frames.n_kept >= max_kept)
		return false;
	int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
	if (fd >= 0 && own < 0)
		return false;
	std::lock_guard<std::mutex> hold(frames.lock);
	uint64_t number = ++frames.pictures;
	frames.changed[number % history] = all_rows(frames.frame_height); // no frame buffer has it
	frames.kept[frames.n_kept++] = buffer;
	forget_direct();
	frames.direct = buffer;
	frames.direct_number = number;
	frames.direct_fd = own;
	frames.direct_offset = offset;
	frames.direct_data = own >= 0 ? nullptr : data + offset;
	frames.has_frame = true;
	return true;
}

int returnable(pw_buffer **out)
{
	std::lock_guard<std::mutex> hold(frames.lock);
	int n = 0, count = 0;
	for (int i = 0; i < frames.n_kept; i++) {
		pw_buffer *b = frames.kept[i];
		if (b == frames.direct || b == frames.lent)
			frames.kept[n++] = b;
		else
			out[count++] = b;
	}
	frames.n_kept = n;
	return count;
}

void buffer_removed(pw_buffer *buffer)
{
	std::lock_guard<std::mutex> hold(frames.lock);
	int n = 0;
	for (int i = 0; i < frames.n_kept; i++)
		if (frames.kept[i] != buffer)
			frames.kept[n++] = frames.kept[i];
	frames.n_kept = n;
	if (frames.direct == buffer) {
		// A file outlives its buffer; a mapping is copied unless a newer copy is there.
		if (frames.direct_data && frames.direct_number > frames.frame_number) {
			memcpy(frames.back, frames.direct_data, bytes_held());
			std::swap(frames.back, frames.frame);
			frames.back_number = frames.frame_number;
			frames.frame_number = frames.direct_number;
		}
		frames.direct = nullptr;
		frames.direct_data = nullptr;
	}
	if (frames.lent == buffer) {
		frames.lent = nullptr;
		// waits for one non-blocking write at most
		std::lock_guard<std::mutex> lend(frames.lend_lock);
		if (frames.lent_data) {
			// the writer reads the mapping, so its own buffer is idle
			memcpy(frames.front, frames.lent_data, bytes_held());
			frames.front_number = frames.lent_number;
		}
		frames.lent_gone = true;
	}
}

// Newest picture number of all. Called with the lock held.
static uint64_t newest()
{
	return std::max({frames.frame_number, frames.direct_number, frames.front_number});
}

bool newer_than(const frame_source &source)
{
	std::lock_guard<std::mutex> hold(frames.lock);
	return newest() > source.number;
}

// Nothing is lent to the writer any more. Called with the lock held.
static void end_lending()
{
	std::lock_guard<std::mutex> lend(frames.lend_lock);
	frames.lent = nullptr;
	frames.lent_data = nullptr;
	frames.lent_number = 0;
	frames.lent_gone = false;
	if (frames.lent_fd >= 0)
		close(frames.lent_fd);
	frames.lent_fd = -1;
}

void take_newest(frame_source *source)
{
	std::lock_guard<std::mutex> hold(frames.lock);
	end_lending();
	uint64_t number = newest();
	if (frames.direct_number == number && number > frames.frame_number && number > frames.front_number) {
		int own = frames.direct_fd >= 0 ? fcntl(frames.direct_fd, F_DUPFD_CLOEXEC, 3) : -1;
		if (own >= 0 || frames.direct_data) {
			// the picture stays the newest, for a later segment's writer too
			frames.lent = frames.direct;
			frames.lent_number = number;
			frames.lent_data = own >= 0 ? nullptr : frames.direct_data;
			frames.lent_fd = own;
			*source = own >= 0 ? frame_source{nullptr, own, frames.direct_offset, false, number}
					   : frame_source{frames.direct_data, -1, 0, true, number};
			return;
		}
	}
	if (frames.frame_number > frames.front_number) {
		std::swap(frames.front, frames.frame);
		std::swap(frames.front_number, frames.frame_number);
	}
	*source = {frames.front, -1, 0, false, frames.front_number};
}

const unsigned char *start_reading(frame_source *source)
{
	if (!source->borrowed)
		return source->data;
	frames.lend_lock.lock();
	if (!frames.lent_gone)
		return source->data;
	frames.lend_lock.unlock();
	// front changes on this thread only, and holds this picture now
	*source = {frames.front, -1, 0, false, source->number};
	return source->data;
}

void done_reading(const frame_source &source)
{
	if (source.borrowed)
		frames.lend_lock.unlock();
}

void segment_ended()
{
	std::lock_guard<std::mutex> hold(frames.lock);
	end_lending();
}

void release_frames()
{
	std::lock_guard<std::mutex> hold(frames.lock);
	end_lending();
	forget_direct();
	size_t size = bytes_held();
	for (unsigned char **b : {&frames.frame, &frames.back, &frames.front}) {
		frame_free(*b, size);
		*b = nullptr;
	}
	frames.frame_number = frames.back_number = frames.front_number = frames.direct_number = 0;
	frames.frame_width = frames.frame_height = 0;
	frames.frame_format = nullptr;
	frames.has_frame = false;
	frames.pictures = 0;
	frames.n_kept = 0;
	frames.direct_offset = 0;
}
