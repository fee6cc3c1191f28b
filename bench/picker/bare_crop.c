/* The floor of "glimsel-picker crop": load the picture, take a sub-picture
 * view, save it as PNG, nothing else.
 *
 *   bare_crop PICTURE X Y W H OUTPUT   (picture pixels) */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
	if (argc != 7) {
		fputs("usage: bare_crop PICTURE X Y W H OUTPUT\n", stderr);
		return 2;
	}
	GError *error = NULL;
	GdkPixbuf *picture = gdk_pixbuf_new_from_file(argv[1], &error);
	if (!picture) {
		fprintf(stderr, "%s\n", error->message);
		return 1;
	}
	GdkPixbuf *sub = gdk_pixbuf_new_subpixbuf(picture, atoi(argv[2]), atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
	if (!gdk_pixbuf_save(sub, argv[6], "png", &error, NULL)) {
		fprintf(stderr, "%s\n", error->message);
		return 1;
	}
	g_object_unref(sub);
	g_object_unref(picture);
	return 0;
}
