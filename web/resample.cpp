// Scaling 32-bit cairo pixels to packed RGB bytes, for previews.
#include "resample.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace {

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
