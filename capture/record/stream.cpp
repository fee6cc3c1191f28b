#include "capture/record/stream.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <spa/param/video/format-utils.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "capture/output.h"
#include "capture/record/copy.h"

capture_state capture;

// Stream-thread side of the state: the event hooks, the negotiated format
// and the node the stream takes its pictures from.
static spa_hook listener;
static spa_hook registry_listener;
static spa_video_info_raw info;
static uint32_t source_node;

// The stream thread's own picture buffer and what it knows of the pictures
// made so far: each picture's changed rows against the one before, so that
// a buffer that holds an older picture is brought up to date row by row.
static const int history = 8;
static struct {
	unsigned char *back;          // filled without the lock, then exchanged with capture.frame
	uint64_t back_number;         // picture in back; 0 for none
	uint64_t pictures;            // number of the newest picture made
	row_band changed[history];    // rows changed by picture n, at n % history
	crop_region region;           // region and map of the newest picture
	pixel_map map;
	bool damage_seen;             // the producer has filled a damage list
	uint64_t seq;                 // sequence number of the last buffer seen
	bool seq_known;
	int buffers;                  // buffers the stream has now
	pw_buffer *kept[4];           // producer's buffers not given back yet
	int n_kept;
} held;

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
}

static void on_param_changed(void *, uint32_t id, const spa_pod *param)
{
	if (id != SPA_PARAM_Format || !param)
		return;
	spa_video_info_raw parsed;
	if (spa_format_video_raw_parse(param, &parsed) < 0)
		return;
	info = parsed;
	capture.format_name = format_word(info.format);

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

unsigned char *frame_alloc(size_t size)
{
	void *frame = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	return frame == MAP_FAILED ? nullptr : static_cast<unsigned char *>(frame);
}

void frame_free(unsigned char *frame, size_t size)
{
	if (frame)
		munmap(frame, size);
}

// Creates the held frame and the stream thread's buffer at the size of the
// first region (even width and height). False when they cannot be
// allocated: that buffer is then skipped. Called with capture.lock held.
static bool make_frame(const crop_region &region)
{
	int32_t width, height;
	size_t size;
	if (!frame_size(region, &width, &height, &size))
		return false;
	unsigned char *frame = frame_alloc(size), *back = frame_alloc(size);
	if (!frame || !back) {
		frame_free(frame, size);
		frame_free(back, size);
		return false;
	}
	capture.frame_width = width;
	capture.frame_height = height;
	capture.frame_format = capture.format_name;
	capture.frame = frame;
	held.back = back;
	return true;
}

// Rows of the back buffer to copy for picture `number`, whose own changed
// rows are `band`: all the rows changed since the picture the buffer holds.
static row_band rows_to_copy(uint64_t number, row_band band)
{
	held.changed[number % history] = band;
	if (held.back_number == 0 || number - held.back_number > (uint64_t)history)
		return all_rows(capture.frame_height);
	row_band rows = {capture.frame_height, 0};
	for (uint64_t n = held.back_number + 1; n <= number; n++) {
		const row_band &b = held.changed[n % history];
		if (b.first < b.end)
			rows = {std::min(rows.first, b.first), std::max(rows.end, b.end)};
	}
	return rows;
}

static bool same_copy(const crop_region &region, const pixel_map &map)
{
	return region.x == held.region.x && region.y == held.region.y && region.width == held.region.width &&
	       region.height == held.region.height && memcmp(map.from, held.map.from, sizeof map.from) == 0;
}

// Gives back the kept buffers that are neither the newest picture nor lent
// to the writer. Stream thread only.
static void give_back()
{
	pw_buffer *direct, *lent;
	{
		std::lock_guard<std::mutex> hold(capture.lock);
		direct = capture.direct;
		lent = capture.lent;
	}
	int n = 0;
	for (int i = 0; i < held.n_kept; i++) {
		if (held.kept[i] == direct || held.kept[i] == lent)
			held.kept[n++] = held.kept[i];
		else
			pw_stream_queue_buffer(capture.stream, held.kept[i]);
	}
	held.n_kept = n;
}

// True when the buffer's picture is the frame itself, rows packed: the
// writer can then lend its pages to the pipe straight from the buffer.
// `offset` is where the frame begins in it. *file tells whether the buffer
// is a memory file, to splice from; otherwise its mapping is lent.
static bool direct_picture(const spa_data *data, const plane_view &plane, const crop_region &region,
			   const pixel_map &map, loff_t *offset, bool *file)
{
	// The producer keeps at least two buffers of its own.
	if (!map.same || held.buffers < 4 || held.n_kept > 2 || region.x != 0 || region.y != 0)
		return false;
	const uint64_t row = (uint64_t)capture.frame_width * 4;
	const int64_t stride = plane.stride > 0 ? plane.stride : (int64_t)plane.width * 4;
	if ((uint64_t)stride != row || region.width < (uint32_t)capture.frame_width ||
	    region.height < (uint32_t)capture.frame_height ||
	    (uint64_t)plane.offset + row * (uint64_t)capture.frame_height > plane.size)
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

// Makes buffer `buffer` the newest picture as it is, kept from the producer
// until it is neither the newest nor lent: through a copy of its file's
// descriptor `fd`, or else its mapping `pixels`. False when the descriptor
// could not be copied (the picture is then copied instead).
static bool keep_picture(pw_buffer *buffer, int fd, loff_t offset, const unsigned char *pixels)
{
	int own = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
	if (fd >= 0 && own < 0)
		return false;
	uint64_t number = ++held.pictures;
	held.changed[number % history] = all_rows(capture.frame_height); // a frame buffer misses it
	held.kept[held.n_kept++] = buffer;
	{
		std::lock_guard<std::mutex> hold(capture.lock);
		if (capture.direct_fd >= 0)
			close(capture.direct_fd);
		capture.direct = buffer;
		capture.direct_number = number;
		capture.direct_fd = own;
		capture.direct_offset = offset;
		capture.direct_data = own >= 0 ? nullptr : pixels + offset;
		capture.has_frame = true;
	}
	give_back();
	return true;
}

// Makes the next picture from one buffer: into the stream thread's buffer
// without the lock, then exchanged with the held frame under it. True when
// the buffer itself was kept as the picture.
static bool take_picture(pw_buffer *buffer, const plane_view &plane, const crop_region &region)
{
	spa_buffer *spa = buffer->buffer;
	pixel_map map;
	{
		std::lock_guard<std::mutex> hold(capture.lock);
		if (!capture.frame && !make_frame(region))
			return false;
	}
	if (!map_pixels(capture.format_name, capture.frame_format, &map))
		return false;
	// The rows this buffer changed: all of them unless the producer's
	// damage says otherwise for a copy like the last one.
	row_band band = all_rows(capture.frame_height);
	auto *damage = static_cast<spa_meta *>(spa_buffer_find_meta(spa, SPA_META_VideoDamage));
	row_band marked;
	bool known = damage && damage->data &&
		     damage_rows(damage->data, damage->size, region, capture.frame_height, &marked);
	held.damage_seen = held.damage_seen || known;
	// Damage counts from the producer's previous buffer: one that was
	// missed (or no sequence number) leaves it unknown.
	auto *header = static_cast<spa_meta_header *>(spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
	bool follows = header && held.seq_known && header->seq == held.seq + 1;
	held.seq_known = header != nullptr;
	held.seq = header ? header->seq : 0;
	if (held.pictures > 0 && same_copy(region, map) && held.damage_seen && follows) {
		band = known ? marked : row_band{0, 0};
		if (band.first >= band.end)
			return false; // nothing changed: the held picture stays
	}
	held.region = region;
	held.map = map;
	loff_t offset;
	bool file;
	if (direct_picture(&spa->datas[0], plane, region, map, &offset, &file) &&
	    keep_picture(buffer, file ? (int)spa->datas[0].fd : -1, offset, plane.data))
		return true;
	uint64_t number = held.pictures + 1;
	row_band rows = rows_to_copy(number, band);
	copy_region(held.back, capture.frame_width, capture.frame_height, plane, region, map, rows);
	held.pictures = number;
	{
		std::lock_guard<std::mutex> hold(capture.lock);
		std::swap(held.back, capture.frame);
		held.back_number = capture.frame_number;
		capture.frame_number = number;
		capture.has_frame = true;
		// the producer's buffer is no longer the newest picture
		capture.direct = nullptr;
		capture.direct_data = nullptr;
		if (capture.direct_fd >= 0)
			close(capture.direct_fd);
		capture.direct_fd = -1;
	}
	give_back();
	return false;
}

static void on_process(void *)
{
	give_back();
	pw_buffer *buffer = pw_stream_dequeue_buffer(capture.stream);
	if (!buffer)
		return;
	spa_buffer *spa = buffer->buffer;
	spa_data *data = spa->n_datas > 0 ? &spa->datas[0] : nullptr;
	if (!data || !data->data || !data->chunk || data->chunk->size == 0 || !capture.format_name) {
		pw_stream_queue_buffer(capture.stream, buffer);
		return;
	}
	auto *crop = static_cast<spa_meta *>(spa_buffer_find_meta(spa, SPA_META_VideoCrop));
	crop_region region = pick_region(crop ? crop->data : nullptr, crop ? crop->size : 0, info.size.width,
					 info.size.height);
	plane_view plane = {static_cast<const unsigned char *>(data->data), data->maxsize, data->chunk->offset,
			    data->chunk->stride, info.size.width, info.size.height};
	if (region.width == 0 || !take_picture(buffer, plane, region))
		pw_stream_queue_buffer(capture.stream, buffer);
}

static void on_add_buffer(void *, pw_buffer *)
{
	held.buffers++;
}

// Copies a picture from a producer's mapping into the held frame, unless
// the held frame is as new. Called with capture.lock held.
static void rescue_picture(const unsigned char *pixels, uint64_t number)
{
	if (!pixels || !capture.frame || !held.back || number <= capture.frame_number)
		return;
	memcpy(held.back, pixels, frame_bytes());
	std::swap(held.back, capture.frame);
	held.back_number = capture.frame_number;
	capture.frame_number = number;
}

// A buffer the stream takes away is no longer ours to give back. A copy of
// its descriptor stays valid for the writer, its mapping does not: its
// picture is copied first, into the held frame when it is the newest and
// into the writer's idle buffer when it is lent, and the writer is done
// with the mapping when this returns (pages already in the pipe stay valid).
static void on_remove_buffer(void *, pw_buffer *buffer)
{
	held.buffers--;
	int n = 0;
	for (int i = 0; i < held.n_kept; i++)
		if (held.kept[i] != buffer)
			held.kept[n++] = held.kept[i];
	held.n_kept = n;
	std::lock_guard<std::mutex> hold(capture.lock);
	if (capture.direct == buffer) {
		rescue_picture(capture.direct_data, capture.direct_number);
		capture.direct = nullptr;
		capture.direct_data = nullptr;
	}
	if (capture.lent == buffer) {
		capture.lent = nullptr;
		// waits for one non-blocking write at most
		std::lock_guard<std::mutex> lend(capture.lend_lock);
		if (capture.lent_data && capture.lent_spare)
			memcpy(capture.lent_spare, capture.lent_data, frame_bytes());
		capture.lent_gone = true;
	}
}

// The source's node left the graph: its producer ended or dropped its
// stream, so no picture will come any more. A mere pause keeps the node.
static void on_global_remove(void *, uint32_t id)
{
	if (id == source_node)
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
	source_node = node;
	capture.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
	if (!capture.registry)
		return false;
	pw_registry_add_listener(capture.registry, &registry_listener, &registry_events, nullptr);
	capture.stream = pw_stream_new(core, "Glimsel recording",
				       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
							 "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
	if (!capture.stream)
		return false;
	pw_stream_add_listener(capture.stream, &listener, &stream_events, nullptr);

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

void close_stream()
{
	pw_thread_loop_lock(capture.loop);
	pw_stream_disconnect(capture.stream);
	pw_thread_loop_unlock(capture.loop);
}
