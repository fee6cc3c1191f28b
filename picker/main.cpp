// glimsel-picker: pick an area on an overlay of every monitor, or crop one.
#include "picker/cutout.h"
#include "picker/desktop.h"
#include "picker/overlay.h"
#include "picker/timing.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
	picker::timing_mark("start");
	if (argc < 2) {
		std::fputs("usage: glimsel-picker pick|crop ...\n", stderr);
		return 2;
	}
	// GTK sees the program name only: every argument stays ours.
	int gtk_argc = 1;
	char **gtk_argv = argv;
	if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
		picker::emit_error("unsupported", "No desktop to show the picker on.");
		return 2;
	}
	picker::timing_mark("gtk");
	if (std::strcmp(argv[1], "pick") == 0)
		return picker::run_pick(argc, argv);
	if (std::strcmp(argv[1], "crop") == 0)
		return picker::run_crop(argc, argv);
	std::fprintf(stderr, "unknown command %s\n", argv[1]);
	return 2;
}
