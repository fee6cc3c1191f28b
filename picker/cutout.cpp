#include "picker/cutout.h"

#include "common/files.h"
#include "common/json.h"
#include "common/options.h"
#include "picker/desktop.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace picker {

struct FileSink {
	FILE *file;
};

static gboolean on_png_bytes(const gchar *buf, gsize count, GError **error, gpointer data)
{
	auto *sink = static_cast<FileSink *>(data);
	if (std::fwrite(buf, 1, count, sink->file) == count)
		return TRUE;
	int err = errno;
	g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Error writing to image file: %s",
		    g_strerror(err));
	return FALSE;
}

// Writes the PNG to a new file beside `path` and renames it over `path` when
// complete, so a failed save leaves any earlier file untouched. Returns -1
// when no file can be made beside it for a reason other than a full disk
// (the caller then writes in place), else 1 on success and 0 on failure with
// `error` set.
static int save_beside(GdkPixbuf *pixbuf, const char *path, GError **error)
{
	struct stat st;
	if (lstat(path, &st) == 0 && (!S_ISREG(st.st_mode) || access(path, W_OK) != 0))
		return -1; // a link, a device or a file we may not change: as before, in place
	g_autofree char *tmp = nullptr;
	int fd = glimsel::open_beside(path, O_WRONLY, &tmp);
	if (fd < 0) {
		int err = errno;
		if (!glimsel::disk_full(err))
			return -1;
		// A full disk: writing in place would only cut the earlier file short.
		g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err),
			    "Failed to open \u201c%s\u201d for writing: %s", path, g_strerror(err));
		return 0;
	}
	FILE *file = fdopen(fd, "wb");
	if (!file) {
		close(fd);
		g_unlink(tmp);
		return -1;
	}
	FileSink sink{file};
	bool ok = gdk_pixbuf_save_to_callback(pixbuf, on_png_bytes, &sink, "png", error, nullptr);
	if (ok && std::fflush(file) != 0) {
		int err = errno;
		g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Error writing to image file: %s",
			    g_strerror(err));
		ok = false;
	}
	if (ok && fchmod(fileno(file), glimsel::replacement_mode(path)) != 0) {
		int err = errno;
		g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Failed to write \u201c%s\u201d: %s",
			    path, g_strerror(err));
		ok = false;
	}
	if (std::fclose(file) != 0 && ok) {
		int err = errno;
		g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err),
			    "Failed to close \u201c%s\u201d while writing image, all data may not have been saved: %s",
			    path, g_strerror(err));
		ok = false;
	}
	if (ok && g_rename(tmp, path) != 0) {
		int err = errno;
		g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Failed to write \u201c%s\u201d: %s",
			    path, g_strerror(err));
		ok = false;
	}
	if (!ok)
		g_unlink(tmp);
	return ok ? 1 : 0;
}

// A FIFO would block the save until something reads it, for ever when nothing does.
static bool is_fifo(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool save_area(const Rect &area, const char *path, const char *area_json)
{
	Rect box;
	if (!picture_box(area, &box)) {
		emit_error("area", "That area is no longer on screen.");
		return false;
	}
	if (is_fifo(path)) {
		emit_error("write", "The screenshot could not be saved.");
		return false;
	}
	GdkPixbuf *sub = gdk_pixbuf_new_subpixbuf(desk.picture, box.x, box.y, box.width, box.height);
	g_autoptr(GError) error = nullptr;
	int saved = save_beside(sub, path, &error);
	if (saved < 0)
		saved = gdk_pixbuf_save(sub, path, "png", &error, nullptr) ? 1 : 0;
	g_object_unref(sub);
	if (!saved) {
		emit_error("write", error && error->message && *error->message
					    ? error->message
					    : "The screenshot could not be saved.");
		return false;
	}
	std::string line = "{\"state\":\"done\",\"intent\":\"image\",\"path\":\"";
	glimsel::json_escape_to(line, path);
	line += "\",\"width\":" + std::to_string(box.width) + ",\"height\":" + std::to_string(box.height);
	if (area_json) {
		line += ",\"area\":";
		line += area_json;
	}
	line += '}';
	emit_line(line.c_str());
	return true;
}

int32_t coordinate(const char *text)
{
	return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

int run_crop(int argc, char **argv)
{
	const char *output = glimsel::arg(argc, argv, "--output", nullptr);
	if (!output) {
		emit_error("native", "No output file was given.");
		return 2;
	}
	if (!load_desktop(glimsel::arg(argc, argv, "--image", "")))
		return 2;
	Rect area{coordinate(glimsel::arg(argc, argv, "--x", "0")), coordinate(glimsel::arg(argc, argv, "--y", "0")),
		  coordinate(glimsel::arg(argc, argv, "--w", "0")), coordinate(glimsel::arg(argc, argv, "--h", "0"))};
	return save_area(area, output, nullptr) ? 0 : 2;
}

} // namespace picker
