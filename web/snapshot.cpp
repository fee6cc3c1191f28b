// Snapshots of the visible page: raw frames and JPEG previews.
#include "snapshot.h"

#include "common/json.h"
#include "reply.h"
#include "state.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

struct Request {
	int64_t id;
	bool preview;
};

// Source pixels that make one output pixel along one axis, with weights
// that sum to 1.
struct Taps {
	std::vector<int> first;
	std::vector<int> count;
	std::vector<float> weight;  // `stride` entries per output pixel
	int stride = 0;
};

Taps make_taps(int in, int out)
{
	Taps t;
	double scale = static_cast<double>(out) / in;
	t.stride = scale >= 1.0 ? 2 : static_cast<int>(std::ceil(1.0 / scale)) + 1;
	t.first.resize(out);
	t.count.resize(out);
	t.weight.assign(static_cast<size_t>(out) * t.stride, 0.0f);
	for (int o = 0; o < out; o++) {
		float *w = &t.weight[static_cast<size_t>(o) * t.stride];
		if (scale >= 1.0) {
			double s = (o + 0.5) / scale - 0.5;
			int i = static_cast<int>(std::floor(s));
			double f = s - i;
			int a = std::clamp(i, 0, in - 1), b = std::clamp(i + 1, 0, in - 1);
			t.first[o] = a;
			if (a == b) {
				t.count[o] = 1;
				w[0] = 1.0f;
			} else {
				t.count[o] = 2;
				w[0] = static_cast<float>(1.0 - f);
				w[1] = static_cast<float>(f);
			}
			continue;
		}
		double lo = o / scale, hi = (o + 1) / scale;
		int i0 = static_cast<int>(std::floor(lo));
		int i1 = std::min(in, static_cast<int>(std::ceil(hi)));
		t.first[o] = i0;
		t.count[o] = i1 - i0;
		for (int i = i0; i < i1; i++) {
			double cover = std::min<double>(hi, i + 1) - std::max<double>(lo, i);
			w[i - i0] = static_cast<float>(cover * scale);
		}
	}
	return t;
}

// The weights as integers that add up to `total` for each output pixel:
// rounded down, then the remainder given one by one to the weights that lost
// most (the earlier one on a tie).
std::vector<uint16_t> fixed_weights(const Taps &t, int total)
{
	std::vector<uint16_t> fixed(t.weight.size(), 0);
	for (size_t o = 0; o < t.first.size(); o++) {
		const float *w = &t.weight[o * t.stride];
		uint16_t *f = &fixed[o * t.stride];
		std::vector<float> lost(static_cast<size_t>(t.count[o]));
		int given = 0;
		for (int k = 0; k < t.count[o]; k++) {
			float exact = w[k] * static_cast<float>(total);
			f[k] = static_cast<uint16_t>(std::floor(exact));
			lost[k] = exact - f[k];
			given += f[k];
		}
		for (; given < total && !lost.empty(); given++) {
			auto most = std::max_element(lost.begin(), lost.end()) - lost.begin();
			f[most]++;
			lost[most] = -1.0f;
		}
	}
	return fixed;
}

// out[i] = sum of w[k] * rows[k][i], all taps at once so that each row is
// read once; the tap count is a constant here so the loop vectorises.
template <int N>
void sum_rows_of(const uint8_t *const *rows, const uint16_t *w, size_t n, float *out)
{
	for (size_t i = 0; i < n; i++) {
		uint16_t acc = 0;
		for (int k = 0; k < N; k++)
			acc = static_cast<uint16_t>(acc + w[k] * rows[k][i]);
		out[i] = acc;
	}
}

void sum_rows(const uint8_t *const *rows, const uint16_t *w, int count, size_t n, float *out)
{
	switch (count) {
	case 1: return sum_rows_of<1>(rows, w, n, out);
	case 2: return sum_rows_of<2>(rows, w, n, out);
	case 3: return sum_rows_of<3>(rows, w, n, out);
	case 4: return sum_rows_of<4>(rows, w, n, out);
	case 5: return sum_rows_of<5>(rows, w, n, out);
	case 6: return sum_rows_of<6>(rows, w, n, out);
	}
	// Larger reductions (9 taps for 5120 pixels to 720): one tap at a time.
	std::vector<uint16_t> acc(n, 0);
	for (int k = 0; k < count; k++)
		for (size_t i = 0; i < n; i++)
			acc[i] = static_cast<uint16_t>(acc[i] + w[k] * rows[k][i]);
	for (size_t i = 0; i < n; i++)
		out[i] = acc[i];
}

inline uint8_t to_byte(float v)
{
	return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f));
}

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

std::vector<uint8_t> scale_to_rgb(const uint8_t *pixels, int width, int height, int stride,
                                  bool alpha, int out_width, int out_height)
{
	Taps across = make_taps(width, out_width);
	Taps down = make_taps(height, out_height);
	const size_t channels = static_cast<size_t>(width) * 4;
	std::vector<uint16_t> down_weights = fixed_weights(down, 256);
	std::vector<const uint8_t *> src(static_cast<size_t>(down.stride));
	std::vector<float> row(channels);
	std::vector<uint8_t> rgb(static_cast<size_t>(out_width) * out_height * 3);
	for (int y = 0; y < out_height; y++) {
		// Down: weighted sum of source rows with 8-bit weights that add up
		// to 256, so that a sum of bytes fits 16 bits; channels kept as cairo
		// lays them out.
		int count = down.count[y];
		for (int k = 0; k < count; k++)
			src[k] = pixels + static_cast<size_t>(down.first[y] + k) * stride;
		sum_rows(src.data(), &down_weights[static_cast<size_t>(y) * down.stride], count, channels, row.data());
		// Across: weighted sum of pixels, then back to straight colour.
		uint8_t *dst = &rgb[static_cast<size_t>(y) * out_width * 3];
		for (int x = 0; x < out_width; x++) {
			const float *wx = &across.weight[static_cast<size_t>(x) * across.stride];
			const float *p = &row[static_cast<size_t>(across.first[x]) * 4];
			float c[4] = {0, 0, 0, 0};
			for (int k = 0; k < across.count[x]; k++, p += 4) {
				for (int j = 0; j < 4; j++)
					c[j] += wx[k] * p[j];
			}
			for (float &v : c)
				v *= 1.0f / 256.0f;
			// One 32-bit pixel per 4 bytes: blue, green, red, alpha on a
			// little-endian machine, the other way round on a big-endian one.
			constexpr bool little = std::endian::native == std::endian::little;
			float b = little ? c[0] : c[3], g = little ? c[1] : c[2];
			float r = little ? c[2] : c[1], a = little ? c[3] : c[0];
			if (alpha && a < 254.5f) {
				float k = a > 0.5f ? 255.0f / a : 0.0f;
				r *= k;
				g *= k;
				b *= k;
			}
			dst[0] = to_byte(r);
			dst[1] = to_byte(g);
			dst[2] = to_byte(b);
			dst += 3;
		}
	}
	return rgb;
}

std::optional<std::string> encode_jpeg(const uint8_t *rgb, int width, int height)
{
	tjhandle tj = tjInitCompress();
	if (!tj)
		return std::nullopt;
	unsigned char *jpeg = nullptr;
	unsigned long size = 0;
	int rc = tjCompress2(tj, rgb, width, width * 3, height, TJPF_RGB, &jpeg, &size, TJSAMP_420,
	                     preview_quality, 0);
	std::optional<std::string> file;
	if (rc == 0)
		file.emplace(reinterpret_cast<const char *>(jpeg), size);
	tjFree(jpeg);
	tjDestroy(tj);
	return file;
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
