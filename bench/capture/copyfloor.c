/*
 * copyfloor: the bare cost of the copies a recording makes, without
 * PipeWire: per frame one copy of a source picture into a held frame, one
 * copy of the held frame into a private buffer, and one write of it to
 * standard output, FPS times a second for SECONDS.
 *
 *   copyfloor FRAME_BYTES FPS SECONDS
 *
 * Prints "cpu S" on standard error: its user plus system CPU seconds.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: copyfloor FRAME_BYTES FPS SECONDS\n");
		return 2;
	}
	size_t size = strtoull(argv[1], NULL, 10);
	int fps = atoi(argv[2]);
	double seconds = atof(argv[3]);
	unsigned char *source = malloc(size), *held = malloc(size), *own = malloc(size);
	if (!source || !held || !own)
		return 1;
	memset(source, 0x40, size);
	memset(held, 0, size);
	memset(own, 0, size);
	double t0 = now();
	for (long k = 0; k < (long)(fps * seconds); k++) {
		double wait = t0 + (double)k / fps - now();
		if (wait > 0)
			usleep((useconds_t)(wait * 1e6));
		source[(size_t)k % size] ^= 1;
		memcpy(held, source, size);
		memcpy(own, held, size);
		for (size_t done = 0; done < size;) {
			ssize_t n = write(1, own + done, size - done);
			if (n <= 0)
				return 1;
			done += (size_t)n;
		}
	}
	struct rusage u;
	getrusage(RUSAGE_SELF, &u);
	fprintf(stderr, "cpu %.3f\n", (double)u.ru_utime.tv_sec + (double)u.ru_utime.tv_usec / 1e6 +
					  (double)u.ru_stime.tv_sec + (double)u.ru_stime.tv_usec / 1e6);
	return 0;
}
