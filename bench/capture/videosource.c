/*
 * videosource: a PipeWire video source for the recording benchmark.
 *
 *   videosource WIDTH HEIGHT FPS [still] [memfd]
 *
 * With "still" the picture never changes after the first frame, and every
 * buffer carries the producer's damage list: the whole picture in the first
 * buffers after a link, then
 * an empty list (a desktop where nothing moves, as a compositor reports it),
 * with the frame number as the header's sequence.
 * Drives its own BGRx output stream at FPS frames per second in shared
 * memory buffers: by default PipeWire's own, with "memfd" memory files of
 * its own as a compositor allocates them (one per buffer). It changes one
 * row of the picture in every frame so that each frame differs from the last. It links its output port to
 * the input port of the first video input stream that appears (there is no
 * session manager) and to the next one after that stream has gone.
 * Prints "node ID" once its node exists, "linked ID" for each link.
 */
#define _GNU_SOURCE
#include <pipewire/pipewire.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <spa/param/video/format-utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static struct {
	struct pw_main_loop *loop;
	struct pw_core *core;
	struct pw_registry *registry;
	struct spa_hook registry_listener, stream_listener;
	struct pw_stream *stream;
	struct spa_source *timer;
	uint32_t node, out_port, in_node, in_port;
	struct pw_proxy *link;
	int width, height, fps, still, memfd;
	int fresh; /* buffers still to mark wholly damaged, after a link */
	uint64_t frame;
} v = {.node = SPA_ID_INVALID, .out_port = SPA_ID_INVALID, .in_node = SPA_ID_INVALID,
       .in_port = SPA_ID_INVALID};

/* Unique per process, to find our own node among the globals. */
static char node_name[64];

static void try_link(void)
{
	if (v.link || v.out_port == SPA_ID_INVALID || v.in_port == SPA_ID_INVALID)
		return;
	struct pw_properties *props = pw_properties_new(NULL, NULL);
	pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", v.node);
	pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", v.out_port);
	pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", v.in_node);
	pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", v.in_port);
	v.link = pw_core_create_object(v.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
				       &props->dict, 0);
	pw_properties_free(props);
	v.fresh = 4;
	printf("linked %u\n", v.in_node);
	fflush(stdout);
}

static void on_global(void *data, uint32_t id, uint32_t permissions, const char *type, uint32_t version,
		      const struct spa_dict *props)
{
	(void)data, (void)permissions, (void)version;
	if (!props)
		return;
	if (strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
		const char *class = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
		const char *name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
		if (class && strcmp(class, "Stream/Input/Video") == 0 && v.in_node == SPA_ID_INVALID)
			v.in_node = id;
		if (name && strcmp(name, node_name) == 0 && v.node == SPA_ID_INVALID) {
			v.node = id;
			printf("node %u\n", v.node);
			fflush(stdout);
		}
	} else if (strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
		const char *node = spa_dict_lookup(props, PW_KEY_NODE_ID);
		const char *dir = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
		if (!node || !dir)
			return;
		uint32_t owner = (uint32_t)atoi(node);
		if (owner == v.node && strcmp(dir, "out") == 0)
			v.out_port = id;
		else if (owner == v.in_node && strcmp(dir, "in") == 0)
			v.in_port = id;
	}
	try_link();
}

static void on_global_remove(void *data, uint32_t id)
{
	(void)data;
	if (id != v.in_node)
		return;
	/* the consumer has gone: wait for the next one */
	if (v.link)
		pw_proxy_destroy(v.link);
	v.link = NULL;
	v.in_node = v.in_port = SPA_ID_INVALID;
}

static const struct pw_registry_events registry_events = {
	.version = PW_VERSION_REGISTRY_EVENTS,
	.global = on_global,
	.global_remove = on_global_remove,
};

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state,
			     const char *error)
{
	(void)data, (void)old;
	if (getenv("VIDEOSOURCE_DEBUG"))
		fprintf(stderr, "videosource: %s\n", pw_stream_state_as_string(state));
	if (state == PW_STREAM_STATE_ERROR) {
		fprintf(stderr, "videosource: %s\n", error ? error : "stream error");
		pw_main_loop_quit(v.loop);
	}
}

static void on_param_changed(void *data, uint32_t id, const struct spa_pod *param)
{
	(void)data;
	if (id != SPA_PARAM_Format || !param)
		return;
	uint8_t buffer[1024];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	int stride = v.width * 4;
	const struct spa_pod *params[3];
	params[2] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
		SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
		SPA_PARAM_META_size, SPA_POD_Int(sizeof(struct spa_meta_header)));
	params[1] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
		SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
		SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(16 * 16, 16, 16 * 16));
	params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers,
		SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
		SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
		SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * v.height),
		SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
		SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd));
	pw_stream_update_params(v.stream, params, v.still ? 3 : 1);
}

static void on_process(void *data)
{
	(void)data;
	struct pw_buffer *b = pw_stream_dequeue_buffer(v.stream);
	if (!b)
		return;
	struct spa_data *d = &b->buffer->datas[0];
	struct spa_meta *damage = spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage);
	struct spa_meta_header *header = spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(*header));
	if (header)
		header->seq = v.frame;
	if (v.still && damage && damage->data && damage->size >= 16) {
		memset(damage->data, 0, damage->size);
		if (v.fresh > 0) {
			v.fresh--;
			uint32_t whole[4] = { 0, 0, (uint32_t)v.width, (uint32_t)v.height };
			memcpy(damage->data, whole, sizeof whole);
		}
	}
	if (d->data && v.still) {
		d->chunk->offset = 0;
		d->chunk->size = (uint32_t)v.width * 4 * (uint32_t)v.height;
		d->chunk->stride = v.width * 4;
	} else if (d->data) {
		uint32_t stride = (uint32_t)v.width * 4;
		/* one new row a frame, and the frame number in the first pixel */
		memset((uint8_t *)d->data + (v.frame % (uint64_t)v.height) * stride, (int)(v.frame & 0xff), stride);
		memcpy(d->data, &v.frame, 4);
		d->chunk->offset = 0;
		d->chunk->size = stride * (uint32_t)v.height;
		d->chunk->stride = (int32_t)stride;
	}
	v.frame++;
	pw_stream_queue_buffer(v.stream, b);
}

static void on_add_buffer(void *data, struct pw_buffer *pb)
{
	(void)data;
	struct spa_data *d = &pb->buffer->datas[0];
	size_t size = (size_t)v.width * 4 * (size_t)v.height;
	if (!v.memfd)
		return;
	int fd = memfd_create("videosource", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	void *map = fd >= 0 && ftruncate(fd, (off_t)size) == 0
			    ? mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
	if (map == MAP_FAILED) {
		fprintf(stderr, "videosource: no memory file\n");
		exit(1);
	}
	fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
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
	if (!v.memfd)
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

static void on_timer(void *data, uint64_t expirations)
{
	(void)data, (void)expirations;
	pw_stream_trigger_process(v.stream);
}

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: videosource WIDTH HEIGHT FPS [still] [memfd]\n");
		return 2;
	}
	v.width = atoi(argv[1]);
	v.height = atoi(argv[2]);
	v.fps = atoi(argv[3]);
	for (int i = 4; i < argc; i++) {
		v.still = v.still || strcmp(argv[i], "still") == 0;
		v.memfd = v.memfd || strcmp(argv[i], "memfd") == 0;
	}
	pw_init(NULL, NULL);
	v.loop = pw_main_loop_new(NULL);
	struct pw_loop *loop = pw_main_loop_get_loop(v.loop);
	struct pw_context *context = pw_context_new(loop, NULL, 0);
	v.core = pw_context_connect(context, NULL, 0);
	if (!v.core) {
		fprintf(stderr, "videosource: no PipeWire daemon\n");
		return 1;
	}
	snprintf(node_name, sizeof node_name, "bench-source-%d", (int)getpid());
	v.stream = pw_stream_new(v.core, node_name,
		pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Source",
				  PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, node_name, NULL));
	v.registry = pw_core_get_registry(v.core, PW_VERSION_REGISTRY, 0);
	pw_registry_add_listener(v.registry, &v.registry_listener, &registry_events, NULL);
	pw_stream_add_listener(v.stream, &v.stream_listener, &stream_events, NULL);

	uint8_t buffer[1024];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	const struct spa_pod *params[1];
	params[0] = spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat,
		SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
		SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
		SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx),
		SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&SPA_RECTANGLE((uint32_t)v.width, (uint32_t)v.height)),
		SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION((uint32_t)v.fps, 1)));
	if (pw_stream_connect(v.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
			      PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
				      (v.memfd ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0),
			      params, 1) < 0) {
		fprintf(stderr, "videosource: the stream did not connect\n");
		return 1;
	}
	v.timer = pw_loop_add_timer(loop, on_timer, NULL);
	struct timespec interval = {0, 1000000000L / v.fps}, first = {0, 1};
	pw_loop_update_timer(loop, v.timer, &first, &interval, false);
	pw_main_loop_run(v.loop);
	return 0;
}
