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
	int crashes = 0;                 // web processes that ended under the view
	bool ended = false;              // "close" arrived or the host went away
};

extern Web web;

// Quits the main loop; the program then ends.
void end_program();
