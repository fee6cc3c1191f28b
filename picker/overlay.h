// The pick command: one full-screen overlay window per monitor, input
// handling and the result lines.
#pragma once

#include "picker/desktop.h"
#include "picker/draw.h"

#include <gtk/gtk.h>

namespace picker {

struct Pick {
	bool record = false; // --mode record
	const char *output = nullptr;
	bool adjust = true;
	const char *test_drag = nullptr;
	Monitor monitors[max_screens];
	int monitor_count = 0;
	bool finished = false;
};

extern Pick pick;

// glimsel-picker pick: returns the exit status.
int run_pick(int argc, char **argv);

} // namespace picker
