#include "capture/screenshot.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "capture/output.h"
#include "capture/portal.h"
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

// Moves the picture to `path`, or copies it when it cannot be moved.
static bool store_screenshot(GFile *source, const char *path)
{
	g_autoptr(GFile) target = g_file_new_for_path(path);
	if (g_file_move(source, target, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, nullptr))
		return true;
	g_autoptr(GError) error = nullptr;
	if (g_file_copy(source, target, G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, &error))
		return true;
	const char *message = error && error->message && *error->message ? error->message
									  : "The screenshot could not be saved.";
	emit_error("write", message);
	return false;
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

	g_autoptr(GVariant) results = nullptr;
	g_autoptr(GError) error = nullptr;
	gint64 result = portal_request("org.freedesktop.portal.Screenshot", "Screenshot", screenshot_args,
				       &interactive, &results, &error);
	if (result == -1) {
		emit_error("unsupported", bus_message(error, "The desktop has no screenshot portal.").c_str());
		return 2;
	}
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
