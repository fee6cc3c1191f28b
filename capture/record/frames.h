// "record": the pictures on their way from the stream thread to the writer.
// This file alone holds the frame buffers, the producer's buffers kept as
// pictures, the picture numbers and the locks that guard them.
//
// Three threads call it, each only its own part: the stream thread (one
// thread for all stream calls), the writer thread of a segment, and the
// main thread between segments.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "capture/record/copy.h"

struct pw_buffer;

// The frame every picture is cut to: its size and byte order, fixed by the
// first picture. Zero and null before.
struct frame_shape {
	int32_t width, height;
	const char *format;
};

// A picture as the writer reads it: a frame buffer, or a producer's buffer
// through a memory file or its mapping.
struct frame_source {
	const unsigned char *data; // the frame's bytes in memory, or null
	int fd;                    // else a memory file (ours until the next take), or -1
	loff_t offset;             // where the frame begins in that file
	bool borrowed;             // data is a producer's mapping: read it between
	                           // start_reading and done_reading only
	uint64_t number;           // the picture (from 1); 0 for none
};

// The most producer's buffers kept at once.
const int max_kept = 3;

// Frame buffers are whole pages of their own: a buffer lent to the
// encoder's pipe (vmsplice) stays intact for the pipe after it is freed.
unsigned char *frame_alloc(size_t size);
void frame_free(unsigned char *frame, size_t size);

// Any thread: the frame's shape; bytes in a frame (0 before the first
// picture); whether a picture was published (never cleared).
frame_shape current_shape();
size_t frame_bytes();
bool has_picture();

// Stream thread. Creates the frame buffers at the size of `region` (even
// width and height) in byte order `format`, unless they exist; *shape is
// the frame's. False when they cannot be allocated (the picture is skipped).
bool ensure_frames(const crop_region &region, const char *format, frame_shape *shape);

// Stream thread, a copied picture: the buffer to fill for the next picture,
// whose own changed rows are `changed`; *rows are the rows to copy into it
// (all those changed since the picture it holds). publish_copy() then makes
// it the newest picture.
unsigned char *copy_target(row_band changed, row_band *rows);
void publish_copy();

// Stream thread: makes the producer's buffer the newest picture as it is,
// kept until it is neither the newest nor lent: through a copy of its memory
// file `fd` at `offset`, or (fd -1) its mapping `data` + `offset`. False
// when it cannot be kept (already max_kept buffers, or no descriptor): the
// picture is then copied instead.
bool publish_buffer(pw_buffer *buffer, int fd, loff_t offset, const unsigned char *data);

// Stream thread: the kept buffers that may go back to the producer (neither
// the newest picture nor lent to the writer), into `out` (max_kept places);
// they are no longer kept. Their count.
int returnable(pw_buffer **out);

// Stream thread: the stream takes `buffer` away; its mapping goes when this
// returns. A newest picture in the mapping is copied into a frame buffer
// first, a lent one into the writer's buffer, where the writer goes on.
void buffer_removed(pw_buffer *buffer);

// Writer thread: whether a picture newer than `source` is there.
bool newer_than(const frame_source &source);

// Writer thread, once the pipe holds none of the source's pages: gives the
// source up (a producer's buffer is then no longer lent) and makes it the
// newest picture: a producer's buffer, lent to the writer, or a frame
// buffer that becomes the writer's own. Picture numbers never go back.
void take_newest(frame_source *source);

// Writer thread: where the frame's bytes are to be read now. A borrowed
// mapping stays in place until done_reading(); once the stream took its
// buffer away, the picture is in the writer's own buffer, and *source
// says so.
const unsigned char *start_reading(frame_source *source);
void done_reading(const frame_source &source);

// Main thread, once the writer and the encoder have ended: nothing is lent
// any more. The newest picture stays for the next segment.
void segment_ended();

// Main thread, once the stream and the writer have ended: frees the frame
// buffers and forgets every picture and buffer, as at the start.
void release_frames();
