/*
 * pwframes: reads video frames from a portal's PipeWire remote, to check that
 * a test desktop delivers ScreenCast frames.
 *
 *   pwframes FD NODE COUNT
 *
 * FD is the descriptor from OpenPipeWireRemote (inherited), NODE the stream's
 * node id. Prints "format NAME WIDTHxHEIGHT" once the format is fixed, then
 * "frame N RRGGBB" with the centre pixel of each of COUNT frames. Exit 0
 * after COUNT frames, 1 after an error or 10 s without them.
 */
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <stdio.h>
#include <stdlib.h>

/* State shared by main and the stream and timer callbacks, which run from the one main loop, so no
   lock is needed. */
struct frames {
	struct pw_main_loop *loop;
	struct pw_stream *stream;
	struct spa_hook listener;
	struct spa_video_info_raw info;
	int wanted;
	int seen;
	int failed;
	int finished; /* the loop has ended: tearing down is no failure */
};

/* The callbacks are registered with NULL as their data and reach the state here instead. Static
   storage starts the counters and flags at zero. */
static struct frames f;

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param)
{
	(void)data;
	/* A null param means that the format was cleared, which leaves nothing to parse. */
	if (!param || id != SPA_PARAM_Format)
		return;
	/* The parsed info must be in place before frames are read: on_process takes the size from it
	   and centre_pixel the byte order. */
	if (spa_format_video_raw_parse(param, &f.info) < 0) {
		fprintf(stderr, "pwframes: unreadable format\n");
		f.failed = 1;
		pw_main_loop_quit(f.loop);
		return;
	}
	printf("format %s %ux%u\n", spa_debug_type_find_short_name(spa_type_video_format, f.info.format),
	       f.info.size.width, f.info.size.height);
	/* Stdout is fully buffered when it is a pipe; flushing lets a waiting test see the line at
	   once. */
	fflush(stdout);
}

/* Picks red, green and blue by their byte position in memory, p being the first of the pixel's
   four bytes. In BGRx the bytes 10 20 30 00 give 30 20 10. */
static void centre_pixel(const uint8_t *p, uint8_t rgb[3])
{
	switch (f.info.format) {
	case SPA_VIDEO_FORMAT_RGBx:
	case SPA_VIDEO_FORMAT_RGBA:
		rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
		break;
	case SPA_VIDEO_FORMAT_xRGB:
	case SPA_VIDEO_FORMAT_ARGB:
		rgb[0] = p[1], rgb[1] = p[2], rgb[2] = p[3];
		break;
	case SPA_VIDEO_FORMAT_xBGR:
	case SPA_VIDEO_FORMAT_ABGR:
		rgb[0] = p[3], rgb[1] = p[2], rgb[2] = p[1];
		break;
	/* Only these two can get here, since main offers just eight formats and the other six have
	   cases above. */
	default: /* BGRx, BGRA */
		rgb[0] = p[2], rgb[1] = p[1], rgb[2] = p[0];
	}
}

static void on_process(void *data)
{
	(void)data;
	struct pw_buffer *b = pw_stream_dequeue_buffer(f.stream);
	if (!b)
		return;
	struct spa_data *d = &b->buffer->datas[0];
	uint32_t w = f.info.size.width, h = f.info.size.height;
	/* An empty buffer is passed over without being counted, and buffers that arrive after the last
	   wanted frame print nothing. */
	if (d->data && d->chunk->size > 0 && f.seen < f.wanted) {
		/* Without a positive stride the rows are taken as tightly packed, four bytes a pixel. At
		   640x480 that is 2560, and the centre lies 240 * 2560 + 320 * 4 = 615680 bytes after the
		   chunk's offset. */
		uint32_t stride = d->chunk->stride > 0 ? (uint32_t)d->chunk->stride : w * 4;
		const uint8_t *p = (const uint8_t *)d->data + d->chunk->offset + (h / 2) * stride + (w / 2) * 4;
		uint8_t rgb[3];
		centre_pixel(p, rgb);
		printf("frame %d %02x%02x%02x\n", ++f.seen, rgb[0], rgb[1], rgb[2]);
		fflush(stdout);
	}
	/* Skipped buffers go back too; a stream that keeps them would run out of buffers to fill. */
	pw_stream_queue_buffer(f.stream, b);
	if (f.seen >= f.wanted)
		pw_main_loop_quit(f.loop);
}

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state,
			     const char *error)
{
	(void)data, (void)old;
	/* Destroying the stream disconnects it, which reports the unconnected state again and would
	   turn a good run into exit code 1. */
	if (f.finished)
		return;
	if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
		fprintf(stderr, "pwframes: stream %s%s%s\n", pw_stream_state_as_string(state),
			error ? ": " : "", error ? error : "");
		f.failed = 1;
		pw_main_loop_quit(f.loop);
	}
}

/* Frames do not restart the timer, so the limit covers the whole run and not the gap between two
   frames. */
static void on_timeout(void *data, uint64_t expirations)
{
	(void)data, (void)expirations;
	fprintf(stderr, "pwframes: %d of %d frames within 10 s\n", f.seen, f.wanted);
	f.failed = 1;
	pw_main_loop_quit(f.loop);
}

static const struct pw_stream_events stream_events = {
	.version = PW_VERSION_STREAM_EVENTS,
	.state_changed = on_state_changed,
	.param_changed = on_param_changed,
	.process = on_process,
};

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: pwframes FD NODE COUNT\n");
		return 2;
	}
	int fd = atoi(argv[1]);
	uint32_t node = (uint32_t)strtoul(argv[2], NULL, 10);
	f.wanted = atoi(argv[3]);
	pw_init(&argc, &argv);
	f.loop = pw_main_loop_new(NULL);
	struct pw_context *context = pw_context_new(pw_main_loop_get_loop(f.loop), NULL, 0);
	/* The core takes over the descriptor and closes it on disconnect, so main must not close it as
	   well. */
	struct pw_core *core = pw_context_connect_fd(context, fd, NULL, 0);
	if (!core) {
		fprintf(stderr, "pwframes: cannot connect over descriptor %d\n", fd);
		return 1;
	}
	f.stream = pw_stream_new(core, "pwframes", pw_properties_new(PW_KEY_MEDIA_TYPE, "Video",
			PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", NULL));
	/* Listening starts before connecting, so that the first state and format events are not
	   missed. */
	pw_stream_add_listener(f.stream, &f.listener, &stream_events, NULL);

	/* The format object is built inside this array and params[0] points into it, so it must stay
	   in scope until pw_stream_connect has returned. */
	uint8_t buffer[1024];
	struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	struct spa_rectangle min = SPA_RECTANGLE(1, 1), def = SPA_RECTANGLE(640, 480),
			     max = SPA_RECTANGLE(8192, 8192);
	struct spa_fraction rmin = SPA_FRACTION(0, 1), rdef = SPA_FRACTION(30, 1), rmax = SPA_FRACTION(1000, 1);
	const struct spa_pod *params[1];
	/* The 9 counts the default and the eight alternatives after it, which is why BGRx is listed
	   twice. A format added here needs its own case in centre_pixel unless it has the BGRx byte
	   order. */
	params[0] = spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
		SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
		SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
		SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx,
			SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
			SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
			SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
		SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
		SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rdef, &rmin, &rmax));
	/* MAP_BUFFERS has the library map the memory, so that on_process can read pixels through
	   d->data. */
	if (pw_stream_connect(f.stream, PW_DIRECTION_INPUT, node,
			      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS, params, 1) < 0) {
		fprintf(stderr, "pwframes: cannot connect to node %u\n", node);
		return 1;
	}
	struct spa_source *timer = pw_loop_add_timer(pw_main_loop_get_loop(f.loop), on_timeout, NULL);
	struct timespec limit = { 10, 0 };
	/* No interval is given, so the timer fires once, and false makes the limit relative to now. */
	pw_loop_update_timer(pw_main_loop_get_loop(f.loop), timer, &limit, NULL, false);

	pw_main_loop_run(f.loop);
	f.finished = 1;

	/* Teardown goes from the stream back to the loop, as each object depends on the one created
	   before it. */
	pw_stream_destroy(f.stream);
	pw_core_disconnect(core);
	pw_context_destroy(context);
	pw_main_loop_destroy(f.loop);
	pw_deinit();
	return f.failed ? 1 : 0;
}
