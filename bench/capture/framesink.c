/*
 * framesink: reads raw frames on standard input as an encoder would and
 * notes when each frame was complete.
 *
 *   framesink FRAME_BYTES TIMES_FILE
 *
 * Writes one line per complete frame to TIMES_FILE: its completion time in
 * seconds on the monotonic clock. Reads until the end of input, then prints
 * "frames N bytes B" on standard error and exits 0.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: framesink FRAME_BYTES TIMES_FILE\n");
		return 2;
	}
	unsigned long long frame = strtoull(argv[1], NULL, 10);
	FILE *times = fopen(argv[2], "w");
	if (!frame || !times)
		return 2;
	/* a larger pipe: fewer wake-ups for whichever program writes */
	fcntl(0, F_SETPIPE_SZ, 1 << 20);
	size_t size = 1 << 20;
	char *buffer = malloc(size);
	unsigned long long total = 0, frames = 0;
	for (;;) {
		ssize_t n = read(0, buffer, size);
		if (n <= 0)
			break;
		total += (unsigned long long)n;
		while (total >= (frames + 1) * frame) {
			struct timespec t;
			clock_gettime(CLOCK_MONOTONIC, &t);
			fprintf(times, "%.6f\n", (double)t.tv_sec + (double)t.tv_nsec / 1e9);
			frames++;
		}
	}
	fclose(times);
	fprintf(stderr, "frames %llu bytes %llu\n", frames, total);
	return 0;
}
