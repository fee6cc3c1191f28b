/* Floors for the picker benchmarks, on the same display as the picker.
 *
 *   bare_paint redraw PICTURE SCREEN COUNT
 *	one window on monitor SCREEN, made like the picker's; each draw paints
 *	that monitor's part of the picture (a cairo image surface made once)
 *	with the picker's transform and nothing else; COUNT redraws.
 *   bare_paint first PICTURE
 *	decodes the picture, then one window per monitor painting its region
 *	once (a sub-picture made into a cairo source, then painted).
 *
 * Marks go to stderr in the picker's format:
 * "glimsel-picker-time WHAT [SCREEN] NS". */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static GdkPixbuf *picture;
static cairo_surface_t *surface; /* redraw: the picture, converted once */
static GdkRectangle screens[16], box;
static int screen_count, left;
static double sx, sy;
static int remaining;

static long long now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void layout(void)
{
	GdkDisplay *d = gdk_display_get_default();
	int x0 = G_MAXINT, y0 = G_MAXINT, x1 = G_MININT, y1 = G_MININT;
	screen_count = gdk_display_get_n_monitors(d);
	for (int i = 0; i < screen_count && i < 16; i++) {
		gdk_monitor_get_geometry(gdk_display_get_monitor(d, i), &screens[i]);
		GdkRectangle *s = &screens[i];
		x0 = MIN(x0, s->x), y0 = MIN(y0, s->y);
		x1 = MAX(x1, s->x + s->width), y1 = MAX(y1, s->y + s->height);
	}
	box = (GdkRectangle){x0, y0, x1 - x0, y1 - y0};
	sx = gdk_pixbuf_get_width(picture) / (double)box.width;
	sy = gdk_pixbuf_get_height(picture) / (double)box.height;
}

/* The X server renders after the handler returns: wait for it, as the
 * picker does when it logs times. */
static void sync_server(GtkWidget *w, cairo_t *cr)
{
	cairo_surface_flush(cairo_get_target(cr));
	gdk_display_sync(gtk_widget_get_display(w));
}

static gboolean on_redraw_draw(GtkWidget *w, cairo_t *cr, gpointer data)
{
	int i = GPOINTER_TO_INT(data);
	gdk_display_sync(gtk_widget_get_display(w));
	long long t = now();
	cairo_save(cr);
	cairo_scale(cr, 1.0 / sx, 1.0 / sy);
	cairo_set_source_surface(cr, surface, (box.x - screens[i].x) * sx, (box.y - screens[i].y) * sy);
	cairo_paint(cr);
	cairo_restore(cr);
	sync_server(w, cr);
	fprintf(stderr, "glimsel-picker-time draw %d %lld\n", i, now() - t);
	if (remaining-- > 0)
		gtk_widget_queue_draw(w);
	else
		gtk_main_quit();
	return TRUE;
}

static gboolean on_first_draw(GtkWidget *w, cairo_t *cr, gpointer data)
{
	static gboolean painted[16];
	int i = GPOINTER_TO_INT(data);
	if (painted[i])
		return TRUE;
	painted[i] = TRUE;
	long long t = now();
	GdkRectangle *s = &screens[i];
	int x = (int)((s->x - box.x) * sx), y = (int)((s->y - box.y) * sy);
	GdkPixbuf *sub = gdk_pixbuf_new_subpixbuf(picture, x, y, (int)(s->width * sx), (int)(s->height * sy));
	cairo_save(cr);
	cairo_scale(cr, 1.0 / sx, 1.0 / sy);
	gdk_cairo_set_source_pixbuf(cr, sub, 0, 0);
	cairo_paint(cr);
	cairo_restore(cr);
	g_object_unref(sub);
	sync_server(w, cr);
	fprintf(stderr, "glimsel-picker-time paint %d %lld\n", i, now() - t);
	if (--left == 0)
		gtk_main_quit();
	return TRUE;
}

static void window_on(int i, GCallback draw)
{
	GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
	gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
	gtk_window_move(GTK_WINDOW(w), screens[i].x, screens[i].y);
	gtk_window_set_default_size(GTK_WINDOW(w), screens[i].width, screens[i].height);
	gtk_widget_set_app_paintable(w, TRUE);
	g_signal_connect(w, "draw", draw, GINT_TO_POINTER(i));
	gtk_widget_show(w);
	gtk_window_fullscreen_on_monitor(GTK_WINDOW(w), gdk_display_get_default_screen(gdk_display_get_default()), i);
}

int main(int argc, char **argv)
{
	if (argc < 3 || !gtk_init_check(NULL, NULL)) {
		fputs("usage: bare_paint redraw PICTURE SCREEN COUNT | first PICTURE (needs a display)\n", stderr);
		return 2;
	}
	long long t = now();
	picture = gdk_pixbuf_new_from_file(argv[2], NULL);
	if (!picture)
		return 1;
	fprintf(stderr, "glimsel-picker-time decode %lld\n", now() - t);
	layout();
	if (strcmp(argv[1], "redraw") == 0 && argc == 5) {
		int i = atoi(argv[3]);
		remaining = atoi(argv[4]);
		surface = gdk_cairo_surface_create_from_pixbuf(picture, 1, NULL);
		window_on(i, G_CALLBACK(on_redraw_draw));
	} else {
		left = screen_count;
		for (int i = 0; i < screen_count; i++)
			window_on(i, G_CALLBACK(on_first_draw));
	}
	gtk_main();
	return 0;
}
