#include "capture/screenshot.h"

#include <gio/gio.h>
#include <gio/gunixoutputstream.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstring>
#include <string>

#include "capture/output.h"
#include "capture/portal.h"
#include "common/files.h"
#include "common/json.h"
#include "common/options.h"

using glimsel::arg;

static GVariant *screenshot_args(const char *token, const void *argument)
{
	bool interactive = *static_cast<const bool *>(argument);
	GVariantBuilder options;
	request_options(&options, token);
	g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(interactive));
	return g_variant_new("(sa{sv})", "", &options);
}

// Modification time in microseconds; 0 when the file cannot be read.
static gint64 file_time(const char *path)
{
	struct stat st;
	if (stat(path, &st) != 0)
		return 0;
	return (gint64)st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// One look into one folder: a PNG file at least as new as `threshold`
// becomes the candidate and raises the threshold.
static void search_folder(const char *folder, gint64 *threshold, char **candidate)
{
	GDir *dir = g_dir_open(folder, 0, nullptr);
	if (!dir)
		return;
	while (const char *name = g_dir_read_name(dir)) {
		size_t length = strlen(name);
		if (length < 4 || memcmp(name + length - 4, ".png", 4) != 0)
			continue;
		char *path = g_build_filename(folder, name, nullptr);
		gint64 time = file_time(path);
		if (time >= *threshold) {
			*threshold = time;
			g_free(*candidate);
			*candidate = path;
		} else {
			g_free(path);
		}
	}
	g_dir_close(dir);
}

// Looks for the picture of an interactive screenshot in the Screenshots
// folders: 15 passes, 200 ms apart. Returns the newest file or null.
static char *find_screenshot(gint64 start)
{
	const char *pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
	if (!pictures)
		pictures = g_get_home_dir();
	g_autofree char *first = g_build_filename(pictures, "Screenshots", nullptr);
	g_autofree char *second = g_build_filename(g_get_home_dir(), "Screenshots", nullptr);
	const char *folders[] = {first, second};

	gint64 threshold = start - 1000000;
	for (int pass = 0; pass < 15; pass++) {
		char *candidate = nullptr;
		for (const char *folder : folders)
			search_folder(folder, &threshold, &candidate);
		if (candidate)
			return candidate;
		g_usleep(200000);
	}
	return nullptr;
}

static void set_errno_error(GError **error, int err, const char *format, const char *path)
{
	g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), format, path, g_strerror(err));
}

// Copies the picture into a new file beside `path` and renames it over
// `path` once complete, so a failed copy (a full disk) leaves an earlier
// file whole and no partial one. Returns -1 when no file can be made beside
// it for a reason other than a full disk (the caller then copies in place),
// else 1 or 0 with `error` set.
static int copy_beside(GFile *source, const char *path, GError **error)
{
	g_autofree char *tmp = nullptr;
	int fd = glimsel::open_beside(path, O_WRONLY | O_CLOEXEC, &tmp);
	if (fd < 0) {
		int err = errno;
		if (!glimsel::disk_full(err))
			return -1;  // a folder we may not write to, a name too long: in place
		set_errno_error(error, err, "Error opening file \u201c%s\u201d: %s", path);
		return 0;
	}
	g_autoptr(GFileInputStream) in = g_file_read(source, nullptr, error);
	bool ok = in != nullptr;
	if (ok) {
		g_autoptr(GOutputStream) out = g_unix_output_stream_new(fd, FALSE);
		ok = g_output_stream_splice(out, G_INPUT_STREAM(in), G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE, nullptr,
					    error) >= 0;
	}
	if (ok && fchmod(fd, glimsel::replacement_mode(path)) != 0) {
		set_errno_error(error, errno, "Error writing to file \u201c%s\u201d: %s", path);
		ok = false;
	}
	if (close(fd) != 0 && ok) {
		set_errno_error(error, errno, "Error closing file \u201c%s\u201d: %s", path);
		ok = false;
	}
	if (ok && rename(tmp, path) != 0) {
		set_errno_error(error, errno, "Error moving file \u201c%s\u201d: %s", path);
		ok = false;
	}
	if (!ok)
		unlink(tmp);
	return ok ? 1 : 0;
}

// Moves the picture to `path`, or copies it when it cannot be moved. A
// picture on another file system is copied and then removed, as a move does.
static bool store_screenshot(GFile *source, const char *path)
{
	g_autoptr(GFile) target = g_file_new_for_path(path);
	g_autoptr(GError) moved = nullptr;
	auto flags = static_cast<GFileCopyFlags>(G_FILE_COPY_OVERWRITE | G_FILE_COPY_NO_FALLBACK_FOR_MOVE);
	if (g_file_move(source, target, flags, nullptr, nullptr, nullptr, &moved))
		return true;
	g_autoptr(GError) error = nullptr;
	int copied = copy_beside(source, path, &error);
	if (copied < 0)
		copied = g_file_copy(source, target, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &error);
	if (copied > 0) {
		if (g_error_matches(moved, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
			g_file_delete(source, nullptr, nullptr);
		return true;
	}
	const char *message = error && error->message && *error->message ? error->message
									  : "The screenshot could not be saved.";
	emit_error("write", message);
	return false;
}

// The host gives up on a screenshot whose dialog is still open by writing
// "quit", closing our input or ending us with a signal: the request is then
// closed at the portal, so its dialog goes too.
static gboolean on_give_up_signal(gpointer)
{
	portal_leave();
	return G_SOURCE_CONTINUE;
}

static gboolean on_input(int fd, GIOCondition, gpointer)
{
	char chunk[256];
	ssize_t n = read(fd, chunk, sizeof chunk);
	if (n < 0 && (errno == EAGAIN || errno == EINTR))
		return G_SOURCE_CONTINUE;
	if (n > 0 && !g_strstr_len(chunk, n, "quit"))
		return G_SOURCE_CONTINUE;
	portal_leave();
	return G_SOURCE_REMOVE;
}

// Only a pipe or socket can carry a host's "quit": an input that is a
// terminal, /dev/null or a file says nothing about the host.
static void watch_give_up()
{
	for (int number : {SIGTERM, SIGINT, SIGHUP})
		g_unix_signal_add(number, on_give_up_signal, nullptr);
	struct stat st;
	if (fstat(0, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
		return;
	int flags = fcntl(0, F_GETFL);
	if (flags < 0 || fcntl(0, F_SETFL, flags | O_NONBLOCK) != 0)
		return;
	g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
}

int run_screenshot(int argc, char **argv)
{
	const char *path = arg(argc, argv, "--output", nullptr);
	if (!path) {
		emit_error("native", "No output path.");
		return 2;
	}
	bool interactive = strcmp(arg(argc, argv, "--interactive", "1"), "1") == 0;
	gint64 start = g_get_real_time();
	watch_give_up();

	g_autoptr(GVariant) results = nullptr;
	g_autoptr(GError) error = nullptr;
	gint64 result = portal_request("org.freedesktop.portal.Screenshot", "Screenshot", screenshot_args,
				       &interactive, &results, &error);
	if (result == -1) {
		emit_error("unsupported", bus_message(error, "The desktop has no screenshot portal.").c_str());
		return 2;
	}
	if (result == -2)
		return 0;  // the host gave up: nothing more to say
	if (result == 1) {
		emit("{\"state\":\"cancelled\"}");
		return 0;
	}

	g_autoptr(GFile) source = nullptr;
	if (result == 0) {
		g_autoptr(GVariant) uri = g_variant_lookup_value(results, "uri", G_VARIANT_TYPE_STRING);
		if (uri)
			source = g_file_new_for_uri(g_variant_get_string(uri, nullptr));
	}
	if (!source) {
		if (!interactive) {
			emit_error("permission", "The desktop did not allow the screenshot.");
			return 2;
		}
		g_autofree char *found = find_screenshot(start);
		if (!found) {
			emit("{\"state\":\"cancelled\"}");
			return 0;
		}
		source = g_file_new_for_path(found);
	}

	if (!store_screenshot(source, path))
		return 2;
	emit("{\"state\":\"done\",\"path\":\"" + glimsel::json_escape(path) + "\"}");
	return 0;
}
