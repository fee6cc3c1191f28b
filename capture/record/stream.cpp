#include "capture/record/stream.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "capture/output.h"
#include "capture/record/copy.h"
#include "capture/record/frames.h"

// The stream state of "record", one per process; the stream thread's but
// for the set-up (main thread, before the stream runs) and `closed`.
static struct {
	pw_thread_loop *loop;
	pw_stream *stream;
	pw_registry *registry;        // tells when the source's node goes
	spa_hook listener;
	spa_hook registry_listener;
	uint32_t source_node;
	spa_video_info_raw info;
	std::atomic<bool> closed;     // the stream failed or disconnected, or its
	                              // source went away; never cleared
	const char *format_name;      // word of the current format, or null
	int buffers;                  // buffers the stream has now
	frame_shape shape;            // the frame's, once it exists
	crop_region region;           // region and map of the newest picture
	pixel_map map;
	bool damage_seen;             // the producer has filled a damage list
	uint64_t seq;                 // sequence number of the last buffer seen
	bool seq_known;
	spa_source *first_wait;       // times the producer's first buffer
	bool buffer_seen;             // the producer has sent a buffer
} capture;

// How long the stream waits for the producer's first buffer before it
// holds a black picture instead (see on_no_first_buffer).
static const uint64_t first_buffer_wait_ns = 2000000000;

static const char stream_failed[] = "The recording stream could not be opened.";

const char *format_word(uint32_t format)
{
	switch (format) {
	case SPA_VIDEO_FORMAT_RGBx: return "rgb0";
	case SPA_VIDEO_FORMAT_BGRx: return "bgr0";
	case SPA_VIDEO_FORMAT_xRGB: return "0rgb";
	case SPA_VIDEO_FORMAT_xBGR: return "0bgr";
	case SPA_VIDEO_FORMAT_RGBA: return "rgba";
	case SPA_VIDEO_FORMAT_BGRA: return "bgra";
	case SPA_VIDEO_FORMAT_ARGB: return "argb";
	case SPA_VIDEO_FORMAT_ABGR: return "abgr";
	default: return nullptr;
	}
}

static void on_state_changed(void *, pw_stream_state old, pw_stream_state state, const char *)
{
	if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && old != state))
		capture.closed = true;
	if (state == PW_STREAM_STATE_STREAMING && !capture.buffer_seen && capture.first_wait) {
		timespec wait = {(time_t)(first_buffer_wait_ns / 1000000000), (long)(first_buffer_wait_ns % 1000000000)};
		pw_loop_update_timer(pw_thread_loop_get_loop(capture.loop), capture.first_wait, &wait, nullptr, false);
	}
}

// A producer that sends only what changed may send nothing at all for a
// screen that does not change: a wlroots compositor keeps the damage of
// its screen copies per client, and a portal that serves every cast from
// one client gets none for a second cast until the screen changes. Once
// the stream has run that long without any buffer, the frame is made at
// the negotiated size and held black, so that "ready" comes; the
// producer's first picture replaces it.
static void on_no_first_buffer(void *, uint64_t)
{
	if (capture.buffer_seen || !capture.format_name || has_picture())
		return;
	crop_region whole = pick_region(nullptr, 0, capture.info.size.width, capture.info.size.height);
	if (whole.width == 0 || !ensure_frames(whole, capture.format_name, &capture.shape))
		return;
	row_band rows;
	unsigned char *target = copy_target(all_rows(capture.shape.height), &rows);
	memset(target, 0, (size_t)capture.shape.width * (size_t)capture.shape.height * 4);
	publish_copy();
}

static void on_param_changed(void *, uint32_t id, const spa_pod *param)
{
	if (id != SPA_PARAM_Format || !param)
		return;
	spa_video_info_raw parsed;
	if (spa_format_video_raw_parse(param, &parsed) < 0)
		return;
	capture.info = parsed;
	capture.format_name = format_word(capture.info.format);

	uint8_t buffer[1024];
	spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	const spa_pod *params[4];
	params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
		&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
		SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
	params[1] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
		&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
		SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region))));
	// The producer's damage lets unchanged rows go uncopied.
	params[2] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
		&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
		SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
		SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region),
					 sizeof(spa_meta_region) * 16)));
	// Its sequence numbers tell whether a buffer follows the last one seen,
	// the only case in which its damage tells what changed since then.
	params[3] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
		&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
		SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
	pw_stream_update_params(capture.stream, params, 4);
}

static bool same_copy(const crop_region &region, const pixel_map &map)
{
	const crop_region &last = capture.region;
	return region.x == last.x && region.y == last.y && region.width == last.width &&
	       region.height == last.height && memcmp(map.from, capture.map.from, sizeof map.from) == 0;
}

// Gives back the producer's buffers that are neither the newest picture
// nor lent to the writer.
static void give_back()
{
	pw_buffer *out[max_kept];
	int n = returnable(out);
	for (int i = 0; i < n; i++)
		pw_stream_queue_buffer(capture.stream, out[i]);
}

// True when the buffer's picture is the frame itself, rows packed: the
// writer can then lend its pages to the pipe straight from the buffer.
// `offset` is where the frame begins in it. *file tells whether the buffer
// is a memory file, to splice from; otherwise its mapping is lent.
static bool direct_picture(const spa_data *data, const plane_view &plane, const crop_region &region,
			   const pixel_map &map, loff_t *offset, bool *file)
{
	// The producer keeps at least two buffers of its own.
	if (!map.same || capture.buffers < 4 || region.x != 0 || region.y != 0)
		return false;
	const uint64_t row = (uint64_t)capture.shape.width * 4;
	const int64_t stride = plane.stride > 0 ? plane.stride : (int64_t)plane.width * 4;
	if ((uint64_t)stride != row || region.width < (uint32_t)capture.shape.width ||
	    region.height < (uint32_t)capture.shape.height ||
	    (uint64_t)plane.offset + row * (uint64_t)capture.shape.height > plane.size)
		return false;
	// Only a file in memory (one that knows seals: memfd, tmpfs) is read
	// through its descriptor: any other could wait on a disk or a file
	// system for ever.
	struct stat st;
	*file = data->type == SPA_DATA_MemFd && data->fd >= 0 && fstat((int)data->fd, &st) == 0 &&
		S_ISREG(st.st_mode) && fcntl((int)data->fd, F_GET_SEALS) >= 0;
	*offset = *file ? (loff_t)data->mapoffset + plane.offset : (loff_t)plane.offset;
	return true;
}

// Makes the next picture from one buffer: the buffer itself when it can be
// written as it is, else a copy. True when the buffer was kept.
static bool take_picture(pw_buffer *buffer, const plane_view &plane, const crop_region &region)
{
	spa_buffer *spa = buffer->buffer;
	pixel_map map;
	if (!ensure_frames(region, capture.format_name, &capture.shape))
		return false;
	if (!map_pixels(capture.format_name, capture.shape.format, &map))
		return false;
	// The rows this buffer changed: all of them unless the producer's
	// damage says otherwise for a copy like the last one.
	row_band band = all_rows(capture.shape.height);
	auto *damage = static_cast<spa_meta *>(spa_buffer_find_meta(spa, SPA_META_VideoDamage));
	row_band marked;
	bool known = damage && damage->data &&
		     damage_rows(damage->data, damage->size, region, capture.shape.height, &marked);
	capture.damage_seen = capture.damage_seen || known;
	// Damage counts from the producer's previous buffer: one that was
	// missed (or no sequence number) leaves it unknown.
	auto *header = static_cast<spa_meta_header *>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
	bool follows = header && capture.seq_known && header->seq == capture.seq + 1;
	capture.seq_known = header != nullptr;
	capture.seq = header ? header->seq : 0;
	if (has_picture() && same_copy(region, map) && capture.damage_seen && follows) {
		band = known ? marked : row_band{0, 0};
		if (band.first >= band.end)
			return false; // nothing changed: the held picture stays
	}
	capture.region = region;
	capture.map = map;
	loff_t offset;
	bool file;
	if (direct_picture(&spa->datas[0], plane, region, map, &offset, &file) &&
	    publish_buffer(buffer, file ? (int)spa->datas[0].fd : -1, offset, plane.data))
		return true;
	row_band rows;
	unsigned char *target = copy_target(band, &rows);
	copy_region(target, capture.shape.width, capture.shape.height, plane, region, map, rows);
	publish_copy();
	return false;
}

static void on_process(void *)
{
	give_back();
	pw_buffer *buffer = pw_stream_dequeue_buffer(capture.stream);
	if (!buffer)
		return;
	capture.buffer_seen = true;
	spa_buffer *spa = buffer->buffer;
	spa_data *data = spa->n_datas > 0 ? &spa->datas[0] : nullptr;
	if (!data || !data->data || !data->chunk || data->chunk->size == 0 || !capture.format_name) {
		pw_stream_queue_buffer(capture.stream, buffer);
		return;
	}
	auto *crop = static_cast<spa_meta *>(spa_buffer_find_meta(spa, SPA_META_VideoCrop));
	crop_region region = pick_region(crop ? crop->data : nullptr, crop ? crop->size : 0, capture.info.size.width,
					 capture.info.size.height);
	plane_view plane = {static_cast<const unsigned char *>(data->data), data->maxsize, data->chunk->offset,
			    data->chunk->stride, capture.info.size.width, capture.info.size.height};
	if (region.width == 0 || !take_picture(buffer, plane, region))
		pw_stream_queue_buffer(capture.stream, buffer);
	give_back();
}

static void on_add_buffer(void *, pw_buffer *)
{
	capture.buffers++;
}

// A buffer the stream takes away is no longer ours to give back; its
// mapping goes with it.
static void on_remove_buffer(void *, pw_buffer *buffer)
{
	capture.buffers--;
	buffer_removed(buffer);
}

// The source's node left the graph: its producer ended or dropped its
// stream, so no picture will come any more. A mere pause keeps the node.
static void on_global_remove(void *, uint32_t id)
{
	if (id == capture.source_node)
		capture.closed = true;
}

static const pw_registry_events registry_events = {
	.version = PW_VERSION_REGISTRY_EVENTS,
	.global = nullptr,
	.global_remove = on_global_remove,
};

static const pw_stream_events stream_events = {
	.version = PW_VERSION_STREAM_EVENTS,
	.destroy = nullptr,
	.state_changed = on_state_changed,
	.control_info = nullptr,
	.io_changed = nullptr,
	.param_changed = on_param_changed,
	.add_buffer = on_add_buffer,
	.remove_buffer = on_remove_buffer,
	.process = on_process,
	.drained = nullptr,
	.command = nullptr,
	.trigger_done = nullptr,
};

// Steps done with the thread loop locked; false after the error line.
static bool connect_stream(pw_context *context, int fd, uint32_t node)
{
	int remote = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	close(fd);
	pw_core *core = remote < 0 ? nullptr : pw_context_connect_fd(context, remote, nullptr, 0);
	if (!core)
		return false;
	capture.source_node = node;
	capture.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
	if (!capture.registry)
		return false;
	pw_registry_add_listener(capture.registry, &capture.registry_listener, &registry_events, nullptr);
	capture.stream = pw_stream_new(core, "Glimsel recording",
				       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
							 "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
	if (!capture.stream)
		return false;
	pw_stream_add_listener(capture.stream, &capture.listener, &stream_events, nullptr);
	capture.first_wait = pw_loop_add_timer(pw_thread_loop_get_loop(capture.loop), on_no_first_buffer, nullptr);

	uint8_t buffer[1024];
	spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
	spa_rectangle size_default = SPA_RECTANGLE(1920, 1080), size_min = SPA_RECTANGLE(1, 1),
		      size_max = SPA_RECTANGLE(16384, 16384);
	spa_fraction rate_default = SPA_FRACTION(60, 1), rate_min = SPA_FRACTION(0, 1),
		     rate_max = SPA_FRACTION(240, 1);
	const spa_pod *params[1];
	params[0] = static_cast<const spa_pod *>(spa_pod_builder_add_object(
		&builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
		SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
		SPA_FORMAT_VIDEO_format,
		SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
				       SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
				       SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_ABGR),
		SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
		SPA_FORMAT_VIDEO_framerate,
		SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
	return pw_stream_connect(capture.stream, PW_DIRECTION_INPUT, node,
				 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
							      PW_STREAM_FLAG_MAP_BUFFERS),
				 params, 1) >= 0;
}

bool open_stream(int fd, uint32_t node)
{
	pw_init(nullptr, nullptr);
	capture.loop = pw_thread_loop_new("glimsel-capture", nullptr);
	pw_context *context =
		capture.loop ? pw_context_new(pw_thread_loop_get_loop(capture.loop), nullptr, 0) : nullptr;
	if (!context) {
		close(fd);
		emit_error("native", stream_failed);
		return false;
	}
	pw_thread_loop_lock(capture.loop);
	if (pw_thread_loop_start(capture.loop) < 0) {
		pw_thread_loop_unlock(capture.loop);
		close(fd);
		emit_error("native", stream_failed);
		return false;
	}
	bool connected = connect_stream(context, fd, node);
	pw_thread_loop_unlock(capture.loop);
	if (!connected)
		emit_error("native", stream_failed);
	return connected;
}

bool stream_closed()
{
	return capture.closed;
}

void close_stream()
{
	pw_thread_loop_lock(capture.loop);
	pw_stream_disconnect(capture.stream);
	// no black picture once the frames may go
	if (capture.first_wait)
		pw_loop_update_timer(pw_thread_loop_get_loop(capture.loop), capture.first_wait, nullptr, nullptr,
				     false);
	pw_thread_loop_unlock(capture.loop);
}
