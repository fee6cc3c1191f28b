// Process-wide state of glimsel-web.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>

struct Web {
	int out = -1;                    // protocol stream: private duplicate of the first fd 1
	GMainLoop *loop = nullptr;
	WebKitWebView *view = nullptr;   // the one page, from "open" to the end
	GtkWidget *window = nullptr;     // off-screen window holding the view
	int32_t css_width = 0;
	int32_t css_height = 0;
	int64_t load_id = -1;            // id of the load waiting for its reply, -1 when none
	std::optional<std::string> load_error;  // HTTP error seen by the waiting load
	std::string load_uri;            // the waiting load's URL as WebKit writes it
	bool load_decided = false;       // WebKit has asked about the waiting load's navigation
	bool load_started = false;       // ... and then started a load (events before are an older load's)
	bool load_committed = false;     // ... whose document has replaced the page
	bool load_refused = false;       // WebKit does not show the waiting load's document (a download)
	std::string load_at;             // the waiting load's URL, or where a redirect took it
	guint load_try = 0;              // counts tries of loads, so that late answers find their own
	guint load_timer = 0;            // the load's time limit
	guint load_retry = 0;            // the load is tried again (the page cancelled it)
	bool load_hushed = false;        // the page runs no scripts until the load's document answers
	int crashes = 0;                 // web processes that ended under the view
	bool stopped = false;            // the web process ended and no load has started since
	bool ended = false;              // "close" arrived or the host went away
};

extern Web web;

// Quits the main loop; the program then ends.
void end_program();
