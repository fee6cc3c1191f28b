// The page: view set-up, policies, load tracking and crashes.
#include "page.h"

#include "bounds.h"
#include "guard.h"
#include "reply.h"
#include "snapshot.h"
#include "state.h"

#include <cstring>

namespace {

const char *const late = "The website did not answer in time.";
const char *const blocked = "The website's port is blocked.";

const char *const hide_scrollbars =
	"::-webkit-scrollbar{display:none!important;width:0!important;height:0!important}"
	"html{scrollbar-width:none!important}";

bool starts_with(std::string_view text, std::string_view prefix)
{
	return text.substr(0, prefix.size()) == prefix;
}

} // namespace

bool viewport_supported(int64_t width, int64_t height)
{
	return width >= 320 && width <= 2560 && height >= 400 && height <= 1600 &&
	       width * height <= 3000000;
}

bool website_allowed(std::string_view url)
{
	// WebKit drops a URL that is not UTF-8 without a word.
	if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr))
		return false;
	return starts_with(url, "http://") || starts_with(url, "https://") || url == "about:blank";
}

bool navigation_allowed(const char *uri)
{
	if (!uri)
		return false;
	std::string_view u(uri);
	return starts_with(u, "http://") || starts_with(u, "https://") || starts_with(u, "about:");
}

// The URL without its fragment, with the scheme's default port and an empty
// path normalised; nothing when it does not parse.
static std::optional<std::string> without_fragment(const char *url)
{
	g_autoptr(GUri) uri = g_uri_parse(url, G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
	if (!uri)
		return std::nullopt;
	g_autofree char *text = g_uri_to_string_partial(uri, G_URI_HIDE_FRAGMENT);
	return std::string(text);
}

bool same_document(const char *current, const std::string &url)
{
	if (!current || url.find('#') == std::string::npos)
		return false;
	auto a = without_fragment(current), b = without_fragment(url.c_str());
	return a && b && *a == *b;
}

// While the host's load is tried again, the page being left runs no
// scripts: each move within the page cancels the load WebKit is making.
static void hush_page(bool hush)
{
	if (web.load_hushed == hush)
		return;
	web.load_hushed = hush;
	webkit_settings_set_enable_javascript(webkit_web_view_get_settings(web.view), !hush);
}

void finish_load(const char *message)
{
	if (web.load_id < 0)
		return;
	int64_t id = web.load_id;
	web.load_id = -1;
	if (web.load_timer)
		g_source_remove(web.load_timer);
	if (web.load_retry)
		g_source_remove(web.load_retry);
	web.load_timer = web.load_retry = 0;
	hush_page(false);
	if (message)
		reply_error(id, message);
	else if (web.load_error)
		reply_error(id, *web.load_error);
	else
		reply_ok(id);
	web.load_error.reset();
}

// Whether WebKit takes the response for a download.
static bool is_attachment(WebKitURIResponse *response)
{
	SoupMessageHeaders *headers = webkit_uri_response_get_http_headers(response);
	g_autofree char *disposition = nullptr;
	return headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
	       g_ascii_strcasecmp(disposition, "attachment") == 0;
}

// Notes the waiting load's own navigation and its redirects. Until that
// load's document replaces the page, the page does not move by itself: a
// move of its own, even within the page, would cancel the load.
static bool page_may_navigate(WebKitNavigationAction *action, const char *uri)
{
	if (web.load_id < 0 || web.load_committed)
		return true;
	if (web.load_uri == uri) {
		web.load_decided = true;
		return true;
	}
	if (!webkit_navigation_action_is_redirect(action))
		return false;
	if (web.load_started)
		web.load_at = uri;
	return true;
}

static gboolean on_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                          WebKitPolicyDecisionType type, gpointer)
{
	if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
		webkit_policy_decision_ignore(decision);
		return TRUE;
	}
	if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
		auto *nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
		WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(nav);
		WebKitURIRequest *request = action ? webkit_navigation_action_get_request(action) : nullptr;
		const char *uri = request ? webkit_uri_request_get_uri(request) : nullptr;
		if (!navigation_allowed(uri) || !page_may_navigate(action, uri)) {
			webkit_policy_decision_ignore(decision);
			return TRUE;
		}
		return FALSE;
	}
	if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
		auto *rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
		if (!webkit_response_policy_decision_is_main_frame_main_resource(rd))
			return FALSE;
		WebKitURIResponse *response = webkit_response_policy_decision_get_response(rd);
		if (web.load_id >= 0 && web.load_started && !web.load_committed) {
			web.load_refused = is_attachment(response) || !webkit_response_policy_decision_is_mime_type_supported(rd);
			hush_page(false);
		}
		guint status = webkit_uri_response_get_status_code(response);
		if (status < 400)
			return FALSE;
		g_autofree char *message = g_strdup_printf("The website returned HTTP %u.", status);
		web.load_error = message;
		webkit_policy_decision_ignore(decision);
		return TRUE;
	}
	return FALSE;
}

static gboolean on_permission(WebKitWebView *, WebKitPermissionRequest *request, gpointer)
{
	webkit_permission_request_deny(request);
	return TRUE;
}

// A page never writes files: downloads (attachments, download links) stop at once.
static void on_download(WebKitWebContext *, WebKitDownload *download, gpointer)
{
	webkit_download_cancel(download);
}

// A load that replaces another one: the older load's start, end or failure
// may still arrive after the newer one was asked for. Only a start after
// WebKit has asked about the newer load's own navigation counts.
static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer)
{
	forget_snapshot();
	if (event == WEBKIT_LOAD_STARTED && web.load_decided) {
		web.load_started = true;
	} else if (event == WEBKIT_LOAD_COMMITTED && web.load_started) {
		web.load_committed = true;
		// WebKit shows an empty page in place of a load it refuses (a
		// restricted port such as 1 or 6000) and reports no failure.
		if (g_strcmp0(webkit_web_view_get_uri(view), "about:blank") == 0 && web.load_at != "about:blank")
			finish_load(blocked);
	} else if (event == WEBKIT_LOAD_FINISHED && web.load_started) {
		finish_load(nullptr);
	}
}

static void try_load()
{
	web.load_try++;
	web.load_decided = web.load_started = web.load_committed = web.load_refused = false;
	web.load_at = web.load_uri;
	webkit_web_view_load_uri(web.view, web.load_uri.c_str());
}

static gboolean on_retry(gpointer)
{
	web.load_retry = 0;
	try_load();
	return G_SOURCE_REMOVE;
}

// The page cancelled the waiting load before its document came (a move
// within the page does). The load is tried again with the page hushed;
// its time limit still runs. Whatever the cancelled try still reports is
// not this load's.
static void retry_load()
{
	web.load_decided = web.load_started = false;
	hush_page(true);
	if (!web.load_retry)
		web.load_retry = g_idle_add(on_retry, nullptr);
}

// A move within the page may also drop the load before it starts, without a
// word: WebKit stops loading. The failure of a load that ends comes in the
// same turn of the main loop, after this.
static gboolean on_load_dropped(gpointer data)
{
	if (web.load_id >= 0 && GPOINTER_TO_UINT(data) == web.load_try && !web.load_retry &&
	    !web.load_committed && !web.load_error && !web.load_refused && !webkit_web_view_is_loading(web.view))
		retry_load();
	return G_SOURCE_REMOVE;
}

static void on_loading(GObject *, GParamSpec *, gpointer)
{
	if (web.load_id >= 0 && !web.load_committed && !webkit_web_view_is_loading(web.view))
		g_idle_add(on_load_dropped, GUINT_TO_POINTER(web.load_try));
}

// A failure of the waiting load's own try before its document came that the
// load did not cause itself: cancelled, or its policy check dropped while
// WebKit was going to show the response.
static bool cancelled_by_page(const char *failing_uri, const GError *error)
{
	if (!web.load_started || web.load_committed || !failing_uri || web.load_at != failing_uri)
		return false;
	if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
		return true;
	return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
	       !web.load_refused && !web.load_error;
}

static gboolean on_failed(WebKitWebView *, WebKitLoadEvent, char *failing_uri, GError *error, gpointer)
{
	if (web.load_id >= 0 && cancelled_by_page(failing_uri, error)) {
		retry_load();
		return TRUE;
	}
	if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
		return TRUE;
	// A URL that WebKit refuses before asking about it fails under its own name.
	bool ours = web.load_started || (failing_uri && web.load_uri == failing_uri && !web.load_decided);
	if (!ours)
		return TRUE;
	if (web.load_error)
		finish_load(nullptr);
	else
		finish_load(error && error->message ? error->message : "");
	return TRUE;
}

static void on_crashed(WebKitWebView *, WebKitWebProcessTerminationReason, gpointer)
{
	guard_stop_watch();
	web.crashes++;
	web.stopped = true;
	forget_snapshot();
	emit_event("crashed");
	if (web.load_id >= 0) {
		web.load_error.reset();
		finish_load(page_stopped);
	}
}

static WebKitWebContext *make_context()
{
	g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
	WebKitMemoryPressureSettings *memory = webkit_memory_pressure_settings_new();
	webkit_memory_pressure_settings_set_memory_limit(memory, page_memory_limit);
	webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
	webkit_memory_pressure_settings_set_poll_interval(memory, 0.5);
	auto *context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
		"website-data-manager", data, "memory-pressure-settings", memory, nullptr));
	webkit_memory_pressure_settings_free(memory);
	g_signal_connect(context, "download-started", G_CALLBACK(on_download), nullptr);
	return context;
}

static WebKitSettings *make_settings()
{
	WebKitSettings *settings = webkit_settings_new_with_settings(
		"enable-javascript", TRUE,
		"javascript-can-open-windows-automatically", FALSE,
		"media-playback-requires-user-gesture", TRUE,
		"enable-developer-extras", FALSE,
		"enable-write-console-messages-to-stdout", FALSE,
		"zoom-text-only", FALSE,
		"hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
		nullptr);
	guard_settings(settings);
	return settings;
}

void prepare_rendering()
{
	// Frames come from snapshots, never from the screen: WebKit's DMA-BUF
	// renderer only costs start-up time (an EGL display in this process).
	g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

void open_page(int64_t id, std::optional<Viewport> size, const std::optional<std::string> &script)
{
	if (web.view)
		return reply_error(id, "The page is already open.");
	if (!size || !viewport_supported(size->width, size->height))
		return reply_error(id, "Choose a supported viewport.");
	int64_t width = size->width, height = size->height;

	WebKitWebContext *context = make_context();
	WebKitUserContentManager *content = webkit_user_content_manager_new();
	if (script) {
		g_autoptr(WebKitUserScript) user = webkit_user_script_new(script->c_str(),
			WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
			nullptr, nullptr);
		webkit_user_content_manager_add_script(content, user);
	}
	g_autoptr(WebKitUserStyleSheet) style = webkit_user_style_sheet_new(hide_scrollbars,
		WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
	webkit_user_content_manager_add_style_sheet(content, style);
	WebKitSettings *settings = make_settings();

	web.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
		"user-content-manager", content, "settings", settings, nullptr));
	g_object_unref(context);
	g_object_unref(content);
	g_object_unref(settings);
	web.css_width = static_cast<int32_t>(width);
	web.css_height = static_cast<int32_t>(height);
	webkit_web_view_set_zoom_level(web.view, 2.0);

	g_signal_connect(web.view, "decide-policy", G_CALLBACK(on_policy), nullptr);
	g_signal_connect(web.view, "load-changed", G_CALLBACK(on_load), nullptr);
	g_signal_connect(web.view, "load-failed", G_CALLBACK(on_failed), nullptr);
	g_signal_connect(web.view, "notify::is-loading", G_CALLBACK(on_loading), nullptr);
	g_signal_connect(web.view, "permission-request", G_CALLBACK(on_permission), nullptr);
	g_signal_connect(web.view, "web-process-terminated", G_CALLBACK(on_crashed), nullptr);
	guard_view(web.view);

	web.window = gtk_offscreen_window_new();
	gtk_window_set_default_size(GTK_WINDOW(web.window), web.css_width * 2, web.css_height * 2);
	gtk_widget_set_size_request(GTK_WIDGET(web.view), web.css_width * 2, web.css_height * 2);
	gtk_container_add(GTK_CONTAINER(web.window), GTK_WIDGET(web.view));
	gtk_widget_show_all(web.window);
	reply_ok(id);
}

// A move within the page is carried out by the web process after WebKit's
// policy round trip, so the answer waits until the page's location shows it,
// read in a world of our own that the page cannot see (at most a second).
struct Move {
	int64_t id;
	std::string target;
	gint64 deadline;
};

static void check_move(Move *move);

static void on_move_checked(GObject *source, GAsyncResult *result, gpointer data)
{
	auto *move = static_cast<Move *>(data);
	g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
	g_autofree char *href = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
	bool done = !value || (href && move->target == href) || g_get_monotonic_time() > move->deadline;
	if (!done) {
		g_timeout_add(5, [](gpointer m) { check_move(static_cast<Move *>(m)); return G_SOURCE_REMOVE; }, move);
		return;
	}
	reply_ok(move->id);
	delete move;
}

static void check_move(Move *move)
{
	if (!web.view) {
		reply_ok(move->id);
		delete move;
		return;
	}
	webkit_web_view_evaluate_javascript(web.view, "location.href", -1, "glimsel-move", nullptr, nullptr,
		on_move_checked, move);
}

static void await_move(int64_t id, std::string target)
{
	check_move(new Move{id, std::move(target), g_get_monotonic_time() + G_USEC_PER_SEC});
}

static void stop_late_load(const char *message)
{
	finish_load(message);
	webkit_web_view_stop_loading(web.view);
}

static void on_ready_state(GObject *source, GAsyncResult *result, gpointer data)
{
	g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
	if (web.load_id < 0 || GPOINTER_TO_UINT(data) != web.load_try)
		return;
	g_autofree char *state = value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
	stop_late_load(state && std::strcmp(state, "loading") != 0 ? nullptr : late);
}

// The load's time is up: a page whose own document has come and been parsed
// is answered ok as it stands, anything else with an error. Either way the
// rest of the load stops.
static gboolean on_load_late(gpointer)
{
	web.load_timer = 0;
	if (!web.load_committed) {
		stop_late_load(late);
		return G_SOURCE_REMOVE;
	}
	webkit_web_view_evaluate_javascript(web.view, "document.readyState", -1, "glimsel-load", nullptr,
		nullptr, on_ready_state, GUINT_TO_POINTER(web.load_try));
	return G_SOURCE_REMOVE;
}

void load_page(int64_t id, const std::string &url)
{
	if (!web.view)
		return reply_error(id, "The capture browser is closed.");
	if (!website_allowed(url))
		return reply_error(id, "Choose an HTTP or HTTPS website.");
	bool waiting = web.load_id >= 0;
	if (waiting) {
		web.load_error.reset();
		finish_load("The page navigated again.");
	}
	// Only a move within the page: WebKit reports no load, so it is answered
	// now. While a load of ours runs, the view's URI is that load's, whose
	// page has not arrived yet, so that is a load like any other. (WebKit
	// may still count itself loading just after an earlier move, so that is
	// no guide.)
	const char *current = webkit_web_view_get_uri(web.view);
	if (!waiting && !web.stopped && same_document(current, url)) {
		// Already there: a second move to the same place could land after a
		// later one and take the page back.
		if (url == current)
			return reply_ok(id);
		guard_watch();
		webkit_web_view_load_uri(web.view, url.c_str());
		const char *moved = webkit_web_view_get_uri(web.view);
		return await_move(id, moved ? moved : url);
	}
	guard_watch();
	web.stopped = false;
	web.load_id = id;
	web.load_error.reset();
	// Milliseconds, not seconds: a seconds timer may fire up to a second early.
	web.load_timer = g_timeout_add(load_limit * 1000, on_load_late, nullptr);
	web.load_uri = url;
	try_load();
	// The URL as WebKit writes it, to know this load's navigation. (A request
	// object made from the URL would encode non-ASCII text a second time.)
	const char *written = webkit_web_view_get_uri(web.view);
	web.load_uri = web.load_at = written ? written : url;
}
