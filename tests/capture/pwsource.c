/*
 * pwsource: a PipeWire video source for the record tests.
 *
 * Drives its own output stream at --rate frames per second. Every pixel of
 * frame n at buffer position (x, y) holds the bytes
 *   x & 0xff, y & 0xff, (x >> 8 & 0xf) | (y >> 8 & 0xf) << 4, n & 0xff
 * so a consumer can tell which frame and which source pixel it got. With
 * --colours the pixel (x, y) is red x & 0xff, green y & 0xff, blue 0xb5 and
 * 0x40 in the fourth byte, each at its place in the current format, so a
 * consumer can tell the byte order. Bytes
 * outside the picture (row padding 0xee, the bytes before the chunk offset
 * 0xdd) never look like a first pixel.
 *
 * It links itself to the first video input stream that targets its node (no
 * session manager needed) and prints, one line each:
 *   node ID          once its node exists
 *   linked ID        when it linked to input node ID
 *   format WORD WxH  when a format is fixed
 *   meta SIZE        crop metadata size of the first buffer (0: none)
 *   sent N           after frame N (only with --verbose)
 *   done N           when it stops sending after N frames
 *
 * Options:
 *   --remote NAME         PipeWire socket name
 *   --format WORD         rgb0 bgr0 0rgb 0bgr rgba bgra argb abgr, or a number
 *                         (an SPA format outside those eight)
 *   --size WxH            picture size (default 64x48)
 *   --pad N               bytes of padding after each row
 *   --stride0             chunk stride 0 (rows are width x 4 apart)
 *   --offset N            chunk offset: the picture starts N bytes in
 *   --crop X,Y,W,H        crop metadata on every buffer
 *   --meta-size N         size of the crop metadata block (default 16)
 *   --rate N              frames per second (default 30)
 *   --change-after N      after N frames switch to --size2 / --format2
 *   --size2 WxH, --format2 WORD, --crop2 X,Y,W,H
 *   --wait N              send the first frame N frame times after linking
 *   --wait2 N             after --change-after, send again N frame times later
 *   --change-every N      after every N frames switch between the first look
 *                         and --size2 / --format2 / --crop2
 *   --empty N             the first N buffers carry an empty chunk
 *   --frames N            stop sending after N frames (then keep the stream)
 *   --disconnect-after N  disconnect the stream after N frames
 *   --exit-after N        leave after N frames
 *   --chunk-offset N, --chunk-stride N
 *                         chunk fields that lie about the picture's layout
 *   --any-target          link to any video input stream
 *   --memfd               buffers are memory files only (as desktops share them),
 *                         not plain memory
 *   --colours             pixels by channel (see above)
 *   --pattern still|rect  still: the fourth byte is 0 in every frame, so
 *                         frames do not change; rect: the same, but for an
 *                         8x8 square at ((n % 128) * 5 % (W - 8),
 *                         (n % 128) * 3 % (H - 8)) whose fourth byte is
 *                         0x80 | (n & 0x7f)
 *   --damage              damage metadata on every buffer: the whole picture
 *                         first, then what changed (every frame: all; still:
 *                         nothing; rect: the square's old and new places),
 *                         and the frame number as the header's sequence
 */
#define _GNU_SOURCE
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

struct look {
	uint32_t format;
	int width, height;
	int crop[4];
	int has_crop;
};

struct source {
	struct pw_main_loop *loop;
	struct pw_context *context;
	struct pw_core *core;
	struct pw_registry *registry;
	struct spa_hook registry_listener;
	struct pw_stream *stream;
	struct spa_hook stream_listener;
	struct spa_source *timer;
	struct pw_proxy *link;

	struct look look, next;
	int pad, stride0, offset, meta_size, rate;
	long long chunk_offset, chunk_stride; /* -1: the true values */
	int change_every, last_change;
	int wait, wait2, change_after, empty, frames, disconnect_after, exit_after, any_target, verbose, colours;
	int pattern; /* 0 every frame, 1 still, 2 rect */
	int memfd;
	int damage;

	uint32_t node_id;
	uint32_t out_port;
	uint32_t target_node;
	uint32_t in_port;
	int linked;
	int target_running; /* the consumer's node runs: a frame sent now reaches it */
	int announced;
	int meta_reported;
	int sent;
	int negotiated;
	int stopped;
};

static struct source s = {
	.look = { .format = SPA_VIDEO_FORMAT_BGRx, .width = 64, .height = 48 },
	.meta_size = 16,
	.chunk_offset = -1,
	.chunk_stride = -1,
	.rate = 30,
	.change_after = -1,
	.frames = -1,
	.disconnect_after = -1,
	.exit_after = -1,
	.node_id = SPA_ID_INVALID,
	.out_port = SPA_ID_INVALID,
	.target_node = SPA_ID_INVALID,
	.in_port = SPA_ID_INVALID,
};

static const struct {
	const char *word;
	uint32_t format;
} formats[] = {
	{ "rgb0", SPA_VIDEO_FORMAT_RGBx }, { "bgr0", SPA_VIDEO_FORMAT_BGRx },
	{ "0rgb", SPA_VIDEO_FORMAT_xRGB }, { "0bgr", SPA_VIDEO_FORMAT_xBGR },
	{ "rgba", SPA_VIDEO_FORMAT_RGBA }, { "bgra", SPA_VIDEO_FORMAT_BGRA },
	{ "argb", SPA_VIDEO_FORMAT_ARGB }, { "abgr", SPA_VIDEO_FORMAT_ABGR },
};

static uint32_t parse_format(const char *word)
{
	for (size_t i = 0; i < SPA_N_ELEMENTS(formats); i++)
		if (strcmp(formats[i].word, word) == 0)
			return formats[i].format;
	return (uint32_t)strtoul(word, NULL, 10);
}

static const char *format_word(uint32_t format)
{
	for (size_t i = 0; i < SPA_N_ELEMENTS(formats); i++)
		if (formats[i].format == format)
			return formats[i].word;
	return "other";
}

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	fflush(stdout);
}

static int stride_of(const struct look *l)
{
	return l->width * 4 + s.pad;
}

static int buffer_size(const struct look *l)
{
	return s.offset + stride_of(l) * l->height;
}

static const struct spa_pod *enum_format(struct spa_pod_builder *b, const struct look *l)
{
	struct spa_rectangle size = SPA_RECTANGLE((uint32_t)l->width, (uint32_t)l->height);
	struct spa_fraction rate = SPA_FRACTION((uint32_t)s.rate, 1);
	return spa_pod_builder_add_object(b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
		SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
		SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
		SPA_FORMAT_VIDEO_format, SPA_POD_Id(l->format),
		SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
		SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate));
}

static void set_buffer_params(const struct look *l)
{
	uint8_t buffer[1024];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	const struct spa_pod *params[4];
	uint32_t n = 0;
	params[n++] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
		SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
		SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
		SPA_PARAM_BUFFERS_size, SPA_POD_Int(buffer_size(l)),
		SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride_of(l)),
		SPA_PARAM_BUFFERS_dataType,
		SPA_POD_CHOICE_FLAGS_Int(s.memfd ? 1 << SPA_DATA_MemFd : (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd)));
	if (l->has_crop)
		params[n++] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
			SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
			SPA_PARAM_META_size, SPA_POD_Int(s.meta_size));
	if (s.damage)
		params[n++] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
			SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
			SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(16 * 4, 16, 16 * 16));
	if (s.damage)
		params[n++] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
			SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
			SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header)));
	pw_stream_update_params(s.stream, params, n);
}

static void square_at(const struct look *l, int n, int *x, int *y)
{
	*x = l->width > 8 ? (n % 128) * 5 % (l->width - 8) : 0;
	*y = l->height > 8 ? (n % 128) * 3 % (l->height - 8) : 0;
}

/* The damage list of frame n: x, y, width, height records, a zero one last. */
static void write_damage(struct spa_buffer *buf, const struct look *l, int n)
{
	struct spa_meta *m = spa_buffer_find_meta(buf, SPA_META_VideoDamage);
	if (!m || !m->data || m->size < 16)
		return;
	int32_t list[12] = { 0 };
	int count = 1;
	list[2] = l->width, list[3] = l->height;
	if (n > 1 && s.pattern == 1)
		count = 0;
	if (n > 1 && s.pattern == 2) {
		square_at(l, n - 1, &list[0], &list[1]);
		square_at(l, n, &list[4], &list[5]);
		list[2] = list[3] = list[6] = list[7] = 8;
		count = 2;
	}
	memset(m->data, 0, m->size);
	size_t bytes = (size_t)count * 16 + 16 <= m->size ? (size_t)count * 16 : m->size / 16 * 16;
	memcpy(m->data, list, bytes);
}

/* Byte of red, green, blue and the fourth channel in a format. */
static void channel_places(uint32_t format, int at[4])
{
	const char *word = format_word(format);
	for (int i = 0; i < 4; i++) {
		const char *c = strchr("rgb", word[i]);
		at[c && word[i] ? c - "rgb" : 3] = i;
	}
}

static int fill(uint8_t *plane, uint32_t maxsize, const struct look *l, int n)
{
	int stride = stride_of(l);
	int at[4] = { 0, 1, 2, 3 };
	if (s.colours)
		channel_places(l->format, at);
	if ((uint32_t)buffer_size(l) > maxsize)
		return 0; /* a buffer of the size before a change */
	memset(plane, 0xdd, (size_t)s.offset);
	for (int y = 0; y < l->height; y++) {
		uint8_t *row = plane + s.offset + (size_t)y * (size_t)stride;
		for (int x = 0; x < l->width && s.colours; x++) {
			row[x * 4 + at[0]] = (uint8_t)x;
			row[x * 4 + at[1]] = (uint8_t)y;
			row[x * 4 + at[2]] = 0xb5;
			row[x * 4 + at[3]] = 0x40;
		}
		for (int x = 0; x < l->width && !s.colours; x++) {
			row[x * 4] = (uint8_t)x;
			row[x * 4 + 1] = (uint8_t)y;
			row[x * 4 + 2] = (uint8_t)((x >> 8 & 0xf) | (y >> 8 & 0xf) << 4);
			row[x * 4 + 3] = s.pattern ? 0 : (uint8_t)n;
		}
		memset(row + l->width * 4, 0xee, (size_t)s.pad);
	}
	if (s.pattern == 2) {
		int sx, sy;
		square_at(l, n, &sx, &sy);
		for (int y = sy; y < sy + 8 && y < l->height; y++)
			for (int x = sx; x < sx + 8 && x < l->width; x++)
				plane[s.offset + (size_t)y * (size_t)stride + (size_t)x * 4 + 3] = (uint8_t)(0x80 | (n & 0x7f));
	}
	return 1;
}

static void on_process(void *data)
{
	(void)data;
	struct pw_buffer *pb = pw_stream_dequeue_buffer(s.stream);
	if (!pb)
		return;
	struct spa_buffer *buf = pb->buffer;
	struct spa_data *d = &buf->datas[0];
	const struct look *l = &s.look;
	if (!s.meta_reported) {
		struct spa_meta *m = spa_buffer_find_meta(buf, SPA_META_VideoCrop);
		say("meta %u", m ? m->size : 0);
		s.meta_reported = 1;
	}
	if (d->data == NULL) {
		pw_stream_queue_buffer(s.stream, pb);
		return;
	}
	int n = s.sent + 1;
	int filled = fill(d->data, d->maxsize, l, n);
	d->chunk->offset = s.chunk_offset >= 0 ? (uint32_t)s.chunk_offset : (uint32_t)s.offset;
	d->chunk->stride = s.chunk_stride >= 0 ? (int32_t)s.chunk_stride : s.stride0 ? 0 : stride_of(l);
	d->chunk->size = n <= s.empty || !filled ? 0 : (uint32_t)(stride_of(l) * l->height);
	if (s.damage) {
		struct spa_meta_header *h = spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(*h));
		if (h)
			h->seq = (uint64_t)n;
		write_damage(buf, l, n);
	}
	struct spa_meta *m = spa_buffer_find_meta(buf, SPA_META_VideoCrop);
	if (m && m->data) {
		int32_t *region = m->data;
		/* a short block holds only what fits of x, y, width, height */
		for (uint32_t i = 0; i < 4 && (i + 1) * 4 <= m->size; i++)
			region[i] = l->has_crop ? l->crop[i] : 0;
	}
	pw_stream_queue_buffer(s.stream, pb);
	s.sent = n;
	if (s.verbose)
		say("sent %d", n);
}

static void change_look(void)
{
	s.look = s.next;
	uint8_t buffer[1024];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	const struct spa_pod *params[1] = { enum_format(&b, &s.look) };
	pw_stream_update_params(s.stream, params, 1);
}

static void on_timeout(void *data, uint64_t expirations)
{
	(void)data, (void)expirations;
	if (s.stopped || !s.negotiated || !s.linked || !s.target_running)
		return;
	if (s.wait > 0) {
		s.wait--;
		return;
	}
	if (s.sent == s.exit_after) {
		say("done %d", s.sent);
		pw_main_loop_quit(s.loop);
		return;
	}
	if (s.sent == s.disconnect_after) {
		say("done %d", s.sent);
		s.stopped = 1;
		pw_stream_disconnect(s.stream);
		return;
	}
	if (s.sent == s.frames) {
		say("done %d", s.sent);
		s.stopped = 1;
		return;
	}
	if (s.change_every > 0 && s.sent > 0 && s.sent % s.change_every == 0 && s.last_change != s.sent) {
		struct look old = s.look;
		s.last_change = s.sent;
		s.negotiated = 0;
		change_look();
		s.next = old;
		return;
	}
	if (s.sent == s.change_after) {
		s.change_after = -1;
		s.negotiated = 0;
		s.wait = s.wait2;
		change_look();
		return;
	}
	pw_stream_trigger_process(s.stream);
}

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param)
{
	(void)data;
	if (id != SPA_PARAM_Format || param == NULL)
		return;
	struct spa_video_info_raw info;
	if (spa_format_video_raw_parse(param, &info) < 0)
		return;
	say("format %s %ux%u", format_word(info.format), info.size.width, info.size.height);
	set_buffer_params(&s.look);
	s.negotiated = 1;
}

static void try_link(void)
{
	if (s.linked || s.out_port == SPA_ID_INVALID || s.in_port == SPA_ID_INVALID)
		return;
	struct pw_properties *props = pw_properties_new(NULL, NULL);
	pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", s.node_id);
	pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", s.out_port);
	pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", s.target_node);
	pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", s.in_port);
	s.link = pw_core_create_object(s.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
				       &props->dict, 0);
	pw_properties_free(props);
	s.linked = 1;
	say("linked %u", s.target_node);
}

static const struct pw_registry_events registry_events;

static int targets_us(const struct spa_dict *props)
{
	if (s.any_target)
		return 1;
	const char *keys[] = { "target.object", "node.target" };
	for (size_t i = 0; i < SPA_N_ELEMENTS(keys); i++) {
		const char *t = spa_dict_lookup(props, keys[i]);
		if (t && s.node_id != SPA_ID_INVALID && strtoul(t, NULL, 10) == s.node_id)
			return 1;
	}
	return 0;
}

/* The target of an input stream is only in the node's full properties. */
static struct pw_proxy *watched[16];
static struct spa_hook watched_listeners[16];
static uint32_t watched_ids[16];
static int n_watched;

static void on_node_info(void *data, const struct pw_node_info *info)
{
	uint32_t id = (uint32_t)(uintptr_t)data;
	if (id == s.target_node && (info->change_mask & PW_NODE_CHANGE_MASK_STATE))
		s.target_running = info->state == PW_NODE_STATE_RUNNING;
	if (s.target_node != SPA_ID_INVALID || info->props == NULL)
		return;
	if (getenv("PWSOURCE_DEBUG"))
		for (uint32_t i = 0; i < info->props->n_items; i++)
			fprintf(stderr, "node %u %s=%s\n", id, info->props->items[i].key, info->props->items[i].value);
	if (!targets_us(info->props))
		return;
	s.target_node = id;
	s.target_running = info->state == PW_NODE_STATE_RUNNING;
	/* its ports may have been announced already */
	pw_core_sync(s.core, 0, 0);
	spa_hook_remove(&s.registry_listener);
	pw_proxy_destroy((struct pw_proxy *)s.registry);
	s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
	pw_registry_add_listener(s.registry, &s.registry_listener, &registry_events, NULL);
}

static const struct pw_node_events node_events = {
	.version = PW_VERSION_NODE_EVENTS,
	.info = on_node_info,
};

static void on_global(void *data, uint32_t id, uint32_t permissions, const char *type, uint32_t version,
		      const struct spa_dict *props)
{
	(void)data, (void)permissions, (void)version;
	if (props == NULL)
		return;
	if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
		const char *cls = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
		if (s.target_node != SPA_ID_INVALID || !cls || strcmp(cls, "Stream/Input/Video") != 0)
			return;
		for (int i = 0; i < n_watched; i++)
			if (watched_ids[i] == id)
				return;
		if (n_watched == (int)SPA_N_ELEMENTS(watched))
			return;
		struct pw_proxy *p = pw_registry_bind(s.registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0);
		watched[n_watched] = p;
		watched_ids[n_watched] = id;
		pw_proxy_add_object_listener(p, &watched_listeners[n_watched], &node_events, (void *)(uintptr_t)id);
		n_watched++;
	} else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
		const char *node = spa_dict_lookup(props, PW_KEY_NODE_ID);
		const char *dir = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
		if (!node || !dir)
			return;
		uint32_t owner = (uint32_t)strtoul(node, NULL, 10);
		if (owner == s.node_id && strcmp(dir, "out") == 0)
			s.out_port = id;
		else if (owner == s.target_node && strcmp(dir, "in") == 0 && s.in_port == SPA_ID_INVALID)
			s.in_port = id;
	}
	try_link();
}

static const struct pw_registry_events registry_events = {
	.version = PW_VERSION_REGISTRY_EVENTS,
	.global = on_global,
};

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error)
{
	(void)data, (void)old;
	if (state == PW_STREAM_STATE_ERROR)
		fprintf(stderr, "pwsource: stream error: %s\n", error ? error : "");
	if (!s.announced && state >= PW_STREAM_STATE_PAUSED) {
		s.node_id = pw_stream_get_node_id(s.stream);
		s.announced = 1;
		say("node %u", s.node_id);
		/* the registry may have shown our ports before the id was known */
		s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
		pw_registry_add_listener(s.registry, &s.registry_listener, &registry_events, NULL);
	}
}

/* --memfd: the buffers are memory files of our own, as a desktop's are. */
static void on_add_buffer(void *data, struct pw_buffer *pb)
{
	(void)data;
	struct spa_data *d = &pb->buffer->datas[0];
	if (!s.memfd)
		return;
	int fd = memfd_create("pwsource", MFD_CLOEXEC);
	size_t size = (size_t)buffer_size(&s.look);
	void *map = fd >= 0 && ftruncate(fd, (off_t)size) == 0
			    ? mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	if (map == MAP_FAILED) {
		fprintf(stderr, "pwsource: no memory file\n");
		exit(1);
	}
	d->type = SPA_DATA_MemFd;
	d->flags = SPA_DATA_FLAG_READWRITE;
	d->fd = fd;
	d->mapoffset = 0;
	d->maxsize = (uint32_t)size;
	d->data = map;
}

static void on_remove_buffer(void *data, struct pw_buffer *pb)
{
	(void)data;
	struct spa_data *d = &pb->buffer->datas[0];
	if (!s.memfd || d->type != SPA_DATA_MemFd)
		return;
	munmap(d->data, d->maxsize);
	close((int)d->fd);
}

static const struct pw_stream_events stream_events = {
	.version = PW_VERSION_STREAM_EVENTS,
	.state_changed = on_state_changed,
	.param_changed = on_param_changed,
	.process = on_process,
	.add_buffer = on_add_buffer,
	.remove_buffer = on_remove_buffer,
};

static int parse_size(const char *text, struct look *l)
{
	return sscanf(text, "%dx%d", &l->width, &l->height) == 2 ? 0 : -1;
}

static int parse_crop(const char *text, struct look *l)
{
	l->has_crop = 1;
	return sscanf(text, "%d,%d,%d,%d", &l->crop[0], &l->crop[1], &l->crop[2], &l->crop[3]) == 4 ? 0 : -1;
}

int main(int argc, char **argv)
{
	const char *remote = NULL;
	const char *size2 = NULL, *format2 = NULL, *crop2 = NULL;
	for (int i = 1; i < argc; i++) {
		const char *o = argv[i], *v = i + 1 < argc ? argv[i + 1] : "";
		int used = 1;
		if (strcmp(o, "--remote") == 0) remote = v;
		else if (strcmp(o, "--format") == 0) s.look.format = parse_format(v);
		else if (strcmp(o, "--size") == 0) used = parse_size(v, &s.look) == 0;
		else if (strcmp(o, "--pad") == 0) s.pad = atoi(v);
		else if (strcmp(o, "--offset") == 0) s.offset = atoi(v);
		else if (strcmp(o, "--crop") == 0) used = parse_crop(v, &s.look) == 0;
		else if (strcmp(o, "--meta-size") == 0) s.meta_size = atoi(v);
		else if (strcmp(o, "--rate") == 0) s.rate = atoi(v);
		else if (strcmp(o, "--pattern") == 0) s.pattern = strcmp(v, "still") == 0 ? 1 : strcmp(v, "rect") == 0 ? 2 : 0;
		else if (strcmp(o, "--change-after") == 0) s.change_after = atoi(v);
		else if (strcmp(o, "--change-every") == 0) s.change_every = atoi(v);
		else if (strcmp(o, "--size2") == 0) size2 = v;
		else if (strcmp(o, "--format2") == 0) format2 = v;
		else if (strcmp(o, "--crop2") == 0) crop2 = v;
		else if (strcmp(o, "--empty") == 0) s.empty = atoi(v);
		else if (strcmp(o, "--wait") == 0) s.wait = atoi(v);
		else if (strcmp(o, "--wait2") == 0) s.wait2 = atoi(v);
		else if (strcmp(o, "--frames") == 0) s.frames = atoi(v);
		else if (strcmp(o, "--disconnect-after") == 0) s.disconnect_after = atoi(v);
		else if (strcmp(o, "--exit-after") == 0) s.exit_after = atoi(v);
		else if (strcmp(o, "--chunk-offset") == 0) s.chunk_offset = strtoll(v, NULL, 0);
		else if (strcmp(o, "--chunk-stride") == 0) s.chunk_stride = strtoll(v, NULL, 0);
		else {
			used = 0;
			if (strcmp(o, "--stride0") == 0) s.stride0 = 1;
			else if (strcmp(o, "--any-target") == 0) s.any_target = 1;
			else if (strcmp(o, "--verbose") == 0) s.verbose = 1;
			else if (strcmp(o, "--colours") == 0) s.colours = 1;
			else if (strcmp(o, "--damage") == 0) s.damage = 1;
			else if (strcmp(o, "--memfd") == 0) s.memfd = 1;
			else {
				fprintf(stderr, "pwsource: unknown option %s\n", o);
				return 2;
			}
			continue;
		}
		if (!used) {
			fprintf(stderr, "pwsource: bad value for %s\n", o);
			return 2;
		}
		i++;
	}
	if (s.rate < 1)
		s.rate = 1;
	s.next = s.look;
	if (size2 && parse_size(size2, &s.next) < 0)
		return 2;
	if (format2)
		s.next.format = parse_format(format2);
	if (crop2 && parse_crop(crop2, &s.next) < 0)
		return 2;

	pw_init(&argc, &argv);
	s.loop = pw_main_loop_new(NULL);
	s.context = pw_context_new(pw_main_loop_get_loop(s.loop), NULL, 0);
	struct pw_properties *cp = remote ? pw_properties_new(PW_KEY_REMOTE_NAME, remote, NULL) : NULL;
	s.core = pw_context_connect(s.context, cp, 0);
	if (!s.core) {
		fprintf(stderr, "pwsource: cannot connect to PipeWire\n");
		return 1;
	}
	s.stream = pw_stream_new(s.core, "glimsel-test-source",
		pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
				  PW_KEY_MEDIA_CATEGORY, "Source", NULL));
	pw_stream_add_listener(s.stream, &s.stream_listener, &stream_events, NULL);

	uint8_t buffer[1024];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	const struct spa_pod *params[1] = { enum_format(&b, &s.look) };
	if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
			      PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
				      (s.memfd ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0), params, 1) < 0) {
		fprintf(stderr, "pwsource: cannot connect the stream\n");
		return 1;
	}
	struct pw_loop *l = pw_main_loop_get_loop(s.loop);
	s.timer = pw_loop_add_timer(l, on_timeout, NULL);
	struct timespec first = { 0, 1 }, every = { 0, 1000000000L / s.rate };
	pw_loop_update_timer(l, s.timer, &first, &every, false);

	pw_main_loop_run(s.loop);
	if (s.link)
		pw_proxy_destroy(s.link);
	pw_stream_destroy(s.stream);
	pw_core_disconnect(s.core);
	pw_context_destroy(s.context);
	pw_main_loop_destroy(s.loop);
	pw_deinit();
	return 0;
}
