// Snapshots of the visible page: raw frames and JPEG previews.
#include "snapshot.h"

#include "bounds.h"
#include "common/json.h"
#include "reply.h"
#include "state.h"

#include <algorithm>

namespace {

struct Request {
	int64_t id;
	bool preview;
	guint64 draws = 0;    // the view's draws when the snapshot was asked for
	guint64 changes = 0;  // the page's changes then
	guint limit = 0;      // while waiting for the next paint: its time limit
};

// The last snapshot, answered again while the page has shown nothing new
// since it was asked for: no load, script or crash (`changes`), and no
// paint of the web process into the view (each one queues a draw of it).
struct Kept {
	cairo_surface_t *surface = nullptr;
	guint64 draws = 0;
	guint64 changes = 0;
};

struct Pictures {
	Kept kept;
	guint64 draws = 0;    // of the view, counted as GTK makes them
	guint64 changes = 0;  // forget_snapshot() calls
	std::vector<Request *> waiting;  // for the next paint, oldest first
	WebKitWebView *watched = nullptr;  // the view whose draws are counted
};

Pictures pictures;

// Resolves once the page's next rendering update has been painted: a task
// queued by an animation frame callback runs after that update's paint has
// gone to the view, whose draw it queues before this answer arrives.
const char *const painted_body =
	"return new Promise(done => requestAnimationFrame(() => {"
	"const c = new MessageChannel(); c.port1.onmessage = () => done(true); c.port2.postMessage(0);}))";

} // namespace

int preview_height(int width, int height)
{
	int64_t w = std::max(width, 1);
	// Multiplies in 64 bits before dividing, to keep the precision. A very wide, flat picture
	// would come out as 0 rows and is raised to 1.
	int64_t h = static_cast<int64_t>(height) * preview_width / w;
	return static_cast<int>(std::max<int64_t>(h, 1));
}

std::string frame_header(int width, int height)
{
	// Counts the pixel bytes that follow the line, without row padding, so it must agree with the
	// rows send_frame writes. The largest viewport, 3000000 CSS pixels at double size, makes
	// 48000000 bytes, well within 32 bits.
	int32_t bytes = width * height * 4;
	return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
	       ",\"bytes\":" + std::to_string(bytes) + "}";
}

static void on_rows_read(void *surface)
{
	cairo_surface_destroy(static_cast<cairo_surface_t *>(surface));
}

static void send_frame(int64_t id, cairo_surface_t *surface)
{
	cairo_format_t format = cairo_image_surface_get_format(surface);
	if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
		return reply_error(id, "The page rendered in an unexpected pixel format.");
	int width = cairo_image_surface_get_width(surface);
	int height = cairo_image_surface_get_height(surface);
	int stride = cairo_image_surface_get_stride(surface);
	unsigned char *data = cairo_image_surface_get_data(surface);

	// The line as a copy, then the rows straight from the surface, which
	// is kept until the host has read them; rows without padding between
	// them go as one piece.
	std::string line = reply_line(id, "frame", frame_header(width, height));
	if (!write_out(line.data(), line.size()))
		return;
	size_t row = static_cast<size_t>(width) * 4;
	std::vector<struct iovec> parts;
	if (static_cast<size_t>(stride) == row) {
		parts.push_back({data, row * static_cast<size_t>(height)});
	} else {
		parts.resize(static_cast<size_t>(height));
		for (int y = 0; y < height; y++)
			parts[y] = {data + static_cast<size_t>(y) * stride, row};
	}
	lend_out_vector(parts.data(), parts.size(), on_rows_read, cairo_surface_reference(surface));
}

// Any other surface is first drawn onto a 32-bit one.
static cairo_surface_t *as_32_bit(cairo_surface_t *surface)
{
	// Either way the caller owns one reference and must destroy it, whether it is the same surface
	// or a copy.
	if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
		cairo_format_t format = cairo_image_surface_get_format(surface);
		if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24)
			return cairo_surface_reference(surface);
	}
	// Not every surface type can tell its size, but the clip of a fresh context gives its bounds.
	double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
	cairo_t *probe = cairo_create(surface);
	cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
	cairo_destroy(probe);
	cairo_surface_t *copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
		static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
	cairo_t *cr = cairo_create(copy);
	// Shifts the source so that its top left corner, which need not be at 0,0, lands on the
	// copy's.
	cairo_set_source_surface(cr, surface, -x1, -y1);
	cairo_paint(cr);
	cairo_destroy(cr);
	cairo_surface_flush(copy);
	return copy;
}

std::optional<std::string> preview_data_url(cairo_surface_t *snapshot)
{
	cairo_surface_t *surface = as_32_bit(snapshot);
	int width = cairo_image_surface_get_width(surface);
	int height = cairo_image_surface_get_height(surface);
	if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS || width < 1 || height < 1) {
		cairo_surface_destroy(surface);
		return std::nullopt;
	}
	int out_height = preview_height(width, height);
	std::vector<uint8_t> rgb = scale_to_rgb(cairo_image_surface_get_data(surface), width, height,
		cairo_image_surface_get_stride(surface),
		cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32, preview_width, out_height);
	// The scaled pixels are a copy of their own, so the surface can go before the encoding.
	cairo_surface_destroy(surface);
	std::optional<std::string> jpeg = encode_jpeg(rgb.data(), preview_width, out_height);
	if (!jpeg)
		return std::nullopt;
	g_autofree char *base64 = g_base64_encode(reinterpret_cast<const guchar *>(jpeg->data()), jpeg->size());
	return std::string("data:image/jpeg;base64,") + base64;
}

static void send_preview(int64_t id, cairo_surface_t *snapshot)
{
	std::optional<std::string> url = preview_data_url(snapshot);
	if (!url)
		return reply_error(id, "Could not make a preview.");
	std::string json;
	json.reserve(url->size() + 2);
	json += '"';
	glimsel::json_escape_to(json, *url);
	json += '"';
	reply_value(id, json);
}

static void reply_picture(const Request &request, cairo_surface_t *surface)
{
	if (request.preview)
		send_preview(request.id, surface);
	else
		send_frame(request.id, surface);
}

static void drop_kept()
{
	if (pictures.kept.surface)
		cairo_surface_destroy(pictures.kept.surface);
	pictures.kept = {};
}

static void take_snapshot(Request *request);

// Requests waiting for the next paint were made before the change that is
// coming: their snapshots are asked for first, and not kept.
void forget_snapshot()
{
	for (Request *request : pictures.waiting) {
		g_source_remove(request->limit);
		request->limit = 0;
		take_snapshot(new Request{request->id, request->preview});
	}
	pictures.waiting.clear();
	pictures.changes++;
	drop_kept();
}

static void stop_waiting(Request *request)
{
	auto &w = pictures.waiting;
	w.erase(std::remove(w.begin(), w.end(), request), w.end());
	request->limit = 0;
}

static gboolean on_view_draw(GtkWidget *, cairo_t *, gpointer)
{
	pictures.draws++;
	return FALSE;
}

static void watch_view()
{
	if (pictures.watched == web.view)
		return;
	pictures.watched = web.view;
	g_signal_connect(web.view, "draw", G_CALLBACK(on_view_draw), nullptr);
}

// A draw of the view that GTK has queued and not made yet; it stays queued.
static bool draw_queued()
{
	GdkWindow *window = gtk_widget_get_window(GTK_WIDGET(web.view));
	cairo_region_t *area = window ? gdk_window_get_update_area(window) : nullptr;
	if (!area)
		return false;
	gdk_window_invalidate_region(window, area, TRUE);
	cairo_region_destroy(area);
	return true;
}

// The kept snapshot is still the page: nothing has changed it since it was
// asked for, no load is under way and the web process is there.
static bool kept_is_current()
{
	const Kept &k = pictures.kept;
	return k.surface && k.changes == pictures.changes && k.draws == pictures.draws && !web.stopped &&
	       web.load_id < 0 && !webkit_web_view_is_loading(web.view) && !draw_queued();
}

static void on_snapshot(GObject *source, GAsyncResult *result, gpointer data)
{
	Request request = *static_cast<Request *>(data);
	delete static_cast<Request *>(data);
	g_autoptr(GError) error = nullptr;
	cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
	if (!surface) {
		reply_error(request.id, error && error->message && *error->message
			? error->message : "Could not render webpage frame.");
		return;
	}
	cairo_surface_flush(surface);
	reply_picture(request, surface);
	if (request.changes == pictures.changes) {
		drop_kept();
		pictures.kept = {surface, request.draws, request.changes};
	} else {
		cairo_surface_destroy(surface);
	}
}

static void take_snapshot(Request *request)
{
	request->draws = pictures.draws;
	request->changes = pictures.changes;
	webkit_web_view_get_snapshot(web.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
		nullptr, on_snapshot, request);
}

// The page's next rendering update has been painted (or the script failed:
// scripts are off while a load is tried again, the page went away). By now
// every change that the page had when the command came has queued a draw of
// the view. A request whose time ran out went to a snapshot already.
static void on_painted(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *request = static_cast<Request *>(data);
	g_autoptr(GError) error = nullptr;
	g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
		WEBKIT_WEB_VIEW(source), result, &error);
	if (!request->limit) {
		delete request;
		return;
	}
	g_source_remove(request->limit);
	stop_waiting(request);
	if (!value || !kept_is_current())
		return take_snapshot(request);
	reply_picture(*request, pictures.kept.surface);
	delete request;
}

// No paint in time (painting held back, a very busy machine): a snapshot
// answers; the script's late answer only frees the request.
static gboolean on_painted_late(gpointer data)
{
	auto *request = static_cast<Request *>(data);
	stop_waiting(request);
	take_snapshot(new Request{request->id, request->preview});
	return G_SOURCE_REMOVE;
}

void snapshot(int64_t id, bool preview)
{
	if (!web.view)
		return reply_error(id, "The capture browser is closed.");
	watch_view();
	auto *request = new Request{id, preview};
	if (kept_is_current()) {
		request->limit = g_timeout_add(painted_limit, on_painted_late, request);
		pictures.waiting.push_back(request);
		webkit_web_view_call_async_javascript_function(web.view, painted_body, -1, nullptr, "glimsel-frame",
			nullptr, nullptr, on_painted, request);
	} else {
		take_snapshot(request);
	}
	return_lent();  // earlier frames, while the web process paints this one
}
