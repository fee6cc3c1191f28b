/*
 * Pure schedule arithmetic: at 30 fps, 61 owed frames skip to `due`.
 */
#include "capture/record/pacing.h"

int64_t frame_to_write(int64_t due, int64_t next, int fps)
{
	if (due + 1 - next > 2 * (int64_t)fps)
		return due;
	if (next <= due)
		return next;
	return -1;
}
