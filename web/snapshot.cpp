// Snapshots of the visible page: raw frames and JPEG previews.
#include "snapshot.h"

#include "common/json.h"
#include "reply.h"
#include "state.h"

#include <algorithm>

namespace {

struct Request {
	int64_t id;
	bool preview;
};

} // namespace

int preview_height(int width, int height)
{
	int64_t w = std::max(width, 1);
	int64_t h = static_cast<int64_t>(height) * preview_width / w;
	return static_cast<int>(std::max<int64_t>(h, 1));
}

std::string frame_header(int width, int height)
{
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
	if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
		cairo_format_t format = cairo_image_surface_get_format(surface);
		if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24)
			return cairo_surface_reference(surface);
	}
	double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
	cairo_t *probe = cairo_create(surface);
	cairo_clip_extents(probe, &x1, &y1, &x2, &y2);
	cairo_destroy(probe);
	cairo_surface_t *copy = cairo_image_surface_create(CAIRO_FORMAT_ARGB32,
		static_cast<int>(x2 - x1), static_cast<int>(y2 - y1));
	cairo_t *cr = cairo_create(copy);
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

static void on_snapshot(GObject *source, GAsyncResult *result, gpointer data)
{
	Request request = *static_cast<Request *>(data);
	g_free(data);
	g_autoptr(GError) error = nullptr;
	cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
	if (!surface) {
		reply_error(request.id, error && error->message && *error->message
			? error->message : "Could not render webpage frame.");
		return;
	}
	cairo_surface_flush(surface);
	if (request.preview)
		send_preview(request.id, surface);
	else
		send_frame(request.id, surface);
	cairo_surface_destroy(surface);
}

void snapshot(int64_t id, bool preview)
{
	if (!web.view)
		return reply_error(id, "The capture browser is closed.");
	auto *request = g_new(Request, 1);
	*request = {id, preview};
	webkit_web_view_get_snapshot(web.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
		nullptr, on_snapshot, request);
	return_lent();  // earlier frames, while the web process paints this one
}
