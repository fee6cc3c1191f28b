/*
 * Preload library for xdg-desktop-portal-wlr 0.7 on machines without a GPU
 * render node (headless compositor with the pixman renderer).
 *
 * Its ScreenCast Start refuses to go on unless the screencopy frame announced
 * a linux_dmabuf format, although it would use the shared-memory buffer that
 * the compositor did announce. We wrap the screencopy frame listener that the
 * backend installs and, after each real `buffer` (wl_shm) event, hand it a
 * `linux_dmabuf` event with the same format and size. Frames are still copied
 * into shared memory by the compositor; nothing else changes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct wl_proxy;
const char *wl_proxy_get_class(struct wl_proxy *proxy);
uint32_t wl_proxy_get_version(struct wl_proxy *proxy);

/* zwlr_screencopy_frame_v1 listener: one slot per event, in protocol order */
struct frame_listener {
	void (*buffer)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
	void (*flags)(void *, struct wl_proxy *, uint32_t);
	void (*ready)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t);
	void (*failed)(void *, struct wl_proxy *);
	void (*damage)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
	void (*linux_dmabuf)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t);
	void (*buffer_done)(void *, struct wl_proxy *);
};

static const struct frame_listener *original;
static struct frame_listener wrapped;

/* wl_shm codes equal DRM fourccs except the two classic ones */
static uint32_t drm_format(uint32_t shm)
{
	if (shm == 0)
		return 0x34325241; /* ARGB8888 -> 'AR24' */
	if (shm == 1)
		return 0x34325258; /* XRGB8888 -> 'XR24' */
	return shm;
}

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t format,
		      uint32_t width, uint32_t height, uint32_t stride)
{
	original->buffer(data, frame, format, width, height, stride);
	/* linux_dmabuf exists from version 3 of the frame interface */
	if (wl_proxy_get_version(frame) >= 3 && original->linux_dmabuf)
		original->linux_dmabuf(data, frame, drm_format(format), width, height);
}

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**impl)(void), void *data)
{
	static int (*real)(struct wl_proxy *, void (**)(void), void *);
	if (!real)
		real = (int (*)(struct wl_proxy *, void (**)(void), void *))
			dlsym(RTLD_NEXT, "wl_proxy_add_listener");
	if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
		if (original != (const struct frame_listener *)impl) {
			original = (const struct frame_listener *)impl;
			wrapped = *original;
			wrapped.buffer = on_buffer;
			fprintf(stderr, "xdpw-shm-shim: screencopy frame listener wrapped\n");
		}
		impl = (void (**)(void))&wrapped;
	}
	return real(proxy, impl, data);
}
