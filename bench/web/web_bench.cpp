// Measures the parts a glimsel-web frame and preview are weighed against.
//
//   web_bench snapshot URL ROUNDS [POLICY]
//                                   prints "ready" once the page has loaded,
//                                   then per byte read on stdin: WebKit's
//                                   snapshot alone on the page that
//                                   glimsel-web's "open 1280 720" sets up, the
//                                   first read of its pixels, and the preview
//                                   work after it (ours and the gdk-pixbuf
//                                   steps), one line per round; POLICY is the
//                                   hardware acceleration policy
//                                   never (glimsel-web's), ondemand or always
//   web_bench write WAY ROUNDS      per byte read on stdin: a 2560x1440 frame
//                                   to stdout, WAY "floor" (padded rows
//                                   copied, then one write), "rows" (a write
//                                   per padded row), "wide" (a pipe widened
//                                   as glimsel-web widens it, then one write
//                                   of the frame as it is), "writev" (padded
//                                   rows copied to the stream in one writev,
//                                   glimsel-web's write_out_vector) or "lend"
//                                   (the frame lent to the stream the way
//                                   glimsel-web sends a frame)
#include "page.h"
#include "reply.h"
#include "snapshot.h"
#include "state.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

static double now_ms()
{
	return static_cast<double>(g_get_monotonic_time()) / 1000.0;
}

static cairo_surface_t *taken;

static void on_taken(GObject *source, GAsyncResult *result, gpointer)
{
	taken = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
	if (taken)
		cairo_surface_flush(taken);
	g_main_loop_quit(web.loop);
}

static cairo_surface_t *take_snapshot()
{
	taken = nullptr;
	webkit_web_view_get_snapshot(web.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
		nullptr, on_taken, nullptr);
	g_main_loop_run(web.loop);
	return taken;
}

static void on_loaded(WebKitWebView *, WebKitLoadEvent event, gpointer)
{
	if (event == WEBKIT_LOAD_FINISHED)
		g_main_loop_quit(web.loop);
}

static gboolean on_settled(gpointer)
{
	g_main_loop_quit(web.loop);
	return G_SOURCE_REMOVE;
}

// The preview steps done the plain gdk-pixbuf way: copy, scale, encode.
static size_t pixbuf_preview(cairo_surface_t *surface)
{
	int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
	GdkPixbuf *copy = gdk_pixbuf_get_from_surface(surface, 0, 0, w, h);
	GdkPixbuf *small = gdk_pixbuf_scale_simple(copy, preview_width, preview_height(w, h), GDK_INTERP_BILINEAR);
	gchar *jpeg = nullptr;
	gsize size = 0;
	gdk_pixbuf_save_to_buffer(small, &jpeg, &size, "jpeg", nullptr, "quality", "65", nullptr);
	g_autofree char *base64 = g_base64_encode(reinterpret_cast<const guchar *>(jpeg), size);
	g_free(jpeg);
	g_object_unref(small);
	g_object_unref(copy);
	return strlen(base64);
}

// CPU time of our children (WebKit's processes) so far, in ms.
static double children_cpu_ms()
{
	double total = 0;
	g_autoptr(GDir) dir = g_dir_open("/proc", 0, nullptr);
	while (const char *name = dir ? g_dir_read_name(dir) : nullptr) {
		g_autofree char *path = g_build_filename("/proc", name, "stat", nullptr);
		g_autofree char *stat = nullptr;
		if (!g_ascii_isdigit(name[0]) || !g_file_get_contents(path, &stat, nullptr, nullptr))
			continue;
		const char *close = strrchr(stat, ')');
		char state;
		long parent;
		unsigned long skip, user, system;
		if (close && sscanf(close + 1, " %c %ld %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu", &state,
		                    &parent, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip, &skip,
		                    &user, &system) == 13 && parent == getpid())
			total += static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
	}
	return total;
}

static int run_snapshot(const char *url, int rounds, const char *policy)
{
	web.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
	web.loop = g_main_loop_new(nullptr, FALSE);
	open_page(1, Viewport{1280, 720}, std::nullopt);
	WebKitSettings *settings = webkit_web_view_get_settings(web.view);
	if (std::strcmp(policy, "ondemand") == 0)
		webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
	else if (std::strcmp(policy, "always") == 0)
		webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
	g_signal_connect(web.view, "load-changed", G_CALLBACK(on_loaded), nullptr);
	webkit_web_view_load_uri(web.view, url);
	g_main_loop_run(web.loop);
	g_timeout_add(500, on_settled, nullptr);
	g_main_loop_run(web.loop);
	cairo_surface_destroy(take_snapshot());  // warm-up
	std::printf("ready\n");
	std::fflush(stdout);

	double cpu0 = children_cpu_ms(), wall0 = now_ms();
	for (int i = 0; i < rounds; i++) {
		char c;
		if (read(0, &c, 1) != 1)
			return 1;
		double t0 = now_ms();
		cairo_surface_t *s = take_snapshot();
		double t1 = now_ms();
		if (!s) {
			std::fprintf(stderr, "web_bench: no snapshot\n");
			return 1;
		}
		// What writing the rows costs beyond the floor: the first read of
		// memory that WebKit has just handed over.
		const unsigned char *px = cairo_image_surface_get_data(s);
		size_t size = static_cast<size_t>(cairo_image_surface_get_stride(s)) * cairo_image_surface_get_height(s);
		unsigned sum = 0;
		for (size_t k = 0; k < size; k += 64)
			sum += px[k];
		double t2 = now_ms();
		cairo_surface_destroy(s);
		// The preview gets a snapshot of its own, untouched as in glimsel-web.
		s = take_snapshot();
		if (!s)
			return 1;
		double t3 = now_ms();
		auto url_text = preview_data_url(s);
		double t4 = now_ms();
		size_t other = pixbuf_preview(s);
		double t5 = now_ms();
		std::printf("snapshot_ms %.3f touch_ms %.3f preview_ms %.3f pixbuf_preview_ms %.3f width %d height %d preview_chars %zu pixbuf_chars %zu sum %u\n",
			t1 - t0, t2 - t1, t4 - t3, t5 - t4, cairo_image_surface_get_width(s),
			cairo_image_surface_get_height(s), url_text ? url_text->size() : 0, other, sum);
		std::fflush(stdout);
		cairo_surface_destroy(s);
	}
	std::printf("children_cpu_ms %.1f wall_ms %.1f\n", children_cpu_ms() - cpu0, now_ms() - wall0);
	gtk_widget_destroy(web.window);
	return 0;
}

static bool write_all(const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(1, data, size);
		if (n <= 0)
			return false;
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// Widens a pipe on stdout to pipe-max-size, as glimsel-web does.
static void widen_stdout()
{
	g_autofree char *text = nullptr;
	long size = 1L << 20;
	if (g_file_get_contents("/proc/sys/fs/pipe-max-size", &text, nullptr, nullptr))
		size = std::atol(text);
	while (size > (1L << 16) && fcntl(1, F_SETPIPE_SZ, static_cast<int>(size)) < 0)
		size /= 2;
}

static void on_read(void *data)
{
	*static_cast<int *>(data) += 1;
}

static int run_write(const char *way, int rounds)
{
	const int width = 2560, height = 1440, row = width * 4, stride = row + 64;
	std::vector<unsigned char> surface(static_cast<size_t>(stride) * height, 0x5a);
	std::vector<unsigned char> copy(static_cast<size_t>(row) * height, 0x5a);
	std::vector<struct iovec> parts(height);
	bool wide = std::strcmp(way, "wide") == 0, lend = std::strcmp(way, "lend") == 0;
	if (wide)
		widen_stdout();
	web.out = 1;
	int returned = 0;
	for (int i = 0; i < rounds; i++) {
		char c;
		if (read(0, &c, 1) != 1)
			return 1;
		bool ok = true;
		if (std::strcmp(way, "floor") == 0) {
			for (int y = 0; y < height; y++)
				std::memcpy(&copy[static_cast<size_t>(y) * row], &surface[static_cast<size_t>(y) * stride], row);
			ok = write_all(copy.data(), copy.size());
		} else if (std::strcmp(way, "rows") == 0) {
			for (int y = 0; y < height && ok; y++)
				ok = write_all(&surface[static_cast<size_t>(y) * stride], row);
		} else if (wide) {
			ok = write_all(copy.data(), copy.size());
		} else if (lend) {
			// Like a snapshot: rows without padding, one piece, unchanged
			// until given back (the next round waits for that).
			while (returned < i)
				return_lent();
			struct iovec all = {copy.data(), copy.size()};
			ok = lend_out_vector(&all, 1, on_read, &returned);
		} else {
			for (int y = 0; y < height; y++)
				parts[y] = {&surface[static_cast<size_t>(y) * stride], static_cast<size_t>(row)};
			ok = write_out_vector(parts.data(), parts.size());
		}
		if (!ok)
			return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "snapshot") == 0) {
		const char *policy = argc == 5 ? argv[4] : "never";
		if (!gtk_init_check(&argc, &argv)) {
			std::fprintf(stderr, "web_bench: no display\n");
			return 1;
		}
		return run_snapshot(argv[2], std::atoi(argv[3]), policy);
	}
	if (argc == 4 && std::strcmp(argv[1], "write") == 0)
		return run_write(argv[2], std::atoi(argv[3]));
	std::fprintf(stderr, "usage: web_bench snapshot URL ROUNDS [POLICY] | web_bench write floor|rows|wide|writev|lend ROUNDS\n");
	return 2;
}
