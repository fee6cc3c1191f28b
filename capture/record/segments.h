// "record", third part: recording segments through an encoder process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

// The running segment; pid 0 when none runs.
struct segment_state {
	pid_t pid;
	int fd;                 // write end of the encoder's input, or -1
	pthread_t thread;
	std::atomic<bool> stop; // asks the writer to end
	int fps;
	unsigned char *front;   // the writer's buffer once it ended, handed back by end_segment
	uint64_t front_number;  // the picture in it
	size_t front_size;
};

extern segment_state segment;

// Starts the encoder named in the argument file at `path` and the writer
// that feeds it the held frame `fps` times a second; prints
// {"state":"segment"} or an error line.
void start_segment(const char *path, int fps);
// Ends the running segment; its code (0..255, 128 for a signal), -1 when
// none runs.
int end_segment();
