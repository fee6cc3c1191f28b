// "record", second part: the PipeWire video stream and its held frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <sys/types.h>

struct pw_thread_loop;
struct pw_stream;
struct pw_registry;
struct pw_buffer;

// The stream state of "record", one per process.
struct capture_state {
	pw_thread_loop *loop;
	pw_stream *stream;
	pw_registry *registry;          // tells when the source's node goes
	std::mutex lock;                // guards frame, frame_number and the exchange
	unsigned char *frame;           // the newest whole picture, frame_width x frame_height x 4 bytes, or null
	uint64_t frame_number;          // number of the picture in frame (from 1); 0 for none
	int32_t frame_width, frame_height;
	std::atomic<bool> has_frame;    // a frame was copied; never cleared
	std::atomic<bool> closed;       // the stream failed or disconnected, or its
	                                // source went away; never cleared
	std::atomic<const char *> format_name; // word of the current format, or null
	const char *frame_format;       // word of the frame's byte order, set with frame
	// The newest picture may be a producer's buffer itself, kept from the
	// producer while it is the newest or the writer lends its pages.
	pw_buffer *direct;              // that buffer, or null
	uint64_t direct_number;         // number of its picture; 0 for none
	int direct_fd = -1;             // its memory file (our own copy of the descriptor), or -1
	loff_t direct_offset;           // where the frame's rows begin in it, packed
	const unsigned char *direct_data; // without a file: the frame's rows in its mapping, packed
	pw_buffer *lent;                // the buffer the writer lends to the pipe, or null
	const unsigned char *lent_data; // its mapping when that is what the writer reads, or null
	unsigned char *lent_spare;      // the writer's own buffer meanwhile, idle: the picture is
	                                // copied there when the stream takes the buffer away
	// The writer reads a lent buffer's mapping only under lend_lock, and not
	// once lent_gone is set: the stream unmaps a buffer it takes away. Both
	// are changed with lock held too (lock first).
	std::mutex lend_lock;
	std::atomic<bool> lent_gone;
};

extern capture_state capture;

// Bytes in the held frame. Called with capture.lock held.
inline size_t frame_bytes()
{
	return (size_t)capture.frame_width * (size_t)capture.frame_height * 4;
}

// Frame buffers are whole pages of their own: a buffer lent to the
// encoder's pipe (vmsplice) stays intact for the pipe after it is freed.
unsigned char *frame_alloc(size_t size);
void frame_free(unsigned char *frame, size_t size);

// The word that names a SPA video format value, or null outside the eight.
const char *format_word(uint32_t format);

// Opens the stream on the portal's PipeWire descriptor (taken over) towards
// `node`. False after the error line.
bool open_stream(int fd, uint32_t node);
// Disconnects the stream.
void close_stream();
