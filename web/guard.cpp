// What a page may not do: every request that would show something on the
// desktop or wait for the user is answered at once, the way a user who says
// no would answer it.
#include "guard.h"

#include "state.h"

#include <cstring>

namespace {

// Features a page could use to reach the desktop or the user's data.
const char *const features_off[] = {
	"FullScreen",          // element full screen
	"Notifications",       // desktop notifications
	"NotificationEvent",
	"MediaSession",        // media controls on the desktop
	"PointerLock",         // taking the pointer
	"ScreenWakeLockAPI",   // keeping the screen on
	"SpeechSynthesisAPI",  // speaking through the desktop's voice
	"SpeechRecognition",
	"WebShare",            // the desktop's share sheet
	"WebShareFileAPI",
	"ContactPickerAPI",    // the desktop's contact picker
	"SelectShowPicker",    // opening a select's pop-up from script
	"FileSystem",          // the desktop's file pickers
};

// The probe of the web process's responsiveness.
struct Probe {
	guint timer;     // every second while a web process runs
	gint64 sent;     // when the unanswered probe went out, 0 when none
	guint serial;    // answers of probes sent before a stop are not counted
};

Probe probe = {};

} // namespace

// The page never writes the desktop's clipboard or primary selection. A copy
// that a page makes (execCommand("copy") in a user gesture, which the host's
// scripts lend it, or a mere text selection for the primary selection)
// reaches this process, whose WebKit claims the selection with this call;
// the program's own definition takes its place and claims nothing.
extern "C" gboolean gtk_clipboard_set_with_data(GtkClipboard *, const GtkTargetEntry *, guint,
                                                GtkClipboardGetFunc, GtkClipboardClearFunc, gpointer)
{
	return FALSE;
}

void guard_settings(WebKitSettings *settings)
{
	g_object_set(settings,
		"javascript-can-access-clipboard", FALSE,
		"enable-fullscreen", FALSE,
		"enable-media-stream", FALSE,
		"enable-webrtc", FALSE,
		"allow-modal-dialogs", FALSE,
		"enable-back-forward-navigation-gestures", FALSE,
		"enable-spatial-navigation", FALSE,
		"enable-caret-browsing", FALSE,
		nullptr);
	g_autoptr(WebKitFeatureList) all = webkit_settings_get_all_features();
	for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
		WebKitFeature *feature = webkit_feature_list_get(all, i);
		const char *name = webkit_feature_get_identifier(feature);
		for (const char *off : features_off) {
			if (name && std::strcmp(name, off) == 0)
				webkit_settings_set_feature_enabled(settings, feature, FALSE);
		}
	}
}

// alert dismissed, confirm false, prompt null; a page may always be left.
static gboolean on_script_dialog(WebKitWebView *, WebKitScriptDialog *dialog, gpointer)
{
	switch (webkit_script_dialog_get_dialog_type(dialog)) {
	case WEBKIT_SCRIPT_DIALOG_CONFIRM:
		webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
		break;
	case WEBKIT_SCRIPT_DIALOG_PROMPT:
		webkit_script_dialog_prompt_set_text(dialog, nullptr);
		break;
	case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
		webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
		break;
	default:
		break;
	}
	return TRUE;
}

// Printing is refused: handled, and nothing printed.
static gboolean on_print(WebKitWebView *, WebKitPrintOperation *, gpointer)
{
	return TRUE;
}

static gboolean on_file_chooser(WebKitWebView *, WebKitFileChooserRequest *request, gpointer)
{
	webkit_file_chooser_request_cancel(request);
	return TRUE;
}

static gboolean on_color_chooser(WebKitWebView *, WebKitColorChooserRequest *request, gpointer)
{
	webkit_color_chooser_request_cancel(request);
	return TRUE;
}

static gboolean on_option_menu(WebKitWebView *, WebKitOptionMenu *menu, GdkEvent *, GdkRectangle *, gpointer)
{
	webkit_option_menu_close(menu);
	return TRUE;
}

static gboolean on_context_menu(WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *, gpointer)
{
	return TRUE;
}

static gboolean on_authenticate(WebKitWebView *, WebKitAuthenticationRequest *request, gpointer)
{
	webkit_authentication_request_cancel(request);
	return TRUE;
}

static gboolean on_fullscreen(WebKitWebView *, gpointer)
{
	return TRUE;
}

static gboolean on_notification(WebKitWebView *, WebKitNotification *notification, gpointer)
{
	webkit_notification_close(notification);
	return TRUE;
}

static gboolean on_permission_query(WebKitWebView *, WebKitPermissionStateQuery *query, gpointer)
{
	webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
	return TRUE;
}

// No second view: a page's window.open() gets none.
static GtkWidget *on_create(WebKitWebView *, WebKitNavigationAction *, gpointer)
{
	return nullptr;
}

// The web process answers a probe in a world of its own, which the page
// cannot see; one that leaves a probe unanswered for too long is ended.
static void on_probe_answered(GObject *source, GAsyncResult *result, gpointer data)
{
	JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
	if (value)
		g_object_unref(value);
	if (GPOINTER_TO_UINT(data) == probe.serial)
		probe.sent = 0;
}

static gboolean on_probe_tick(gpointer)
{
	gint64 now = g_get_monotonic_time();
	if (probe.sent == 0) {
		probe.sent = now;
		webkit_web_view_evaluate_javascript(web.view, "0", -1, "glimsel-probe", nullptr, nullptr,
			on_probe_answered, GUINT_TO_POINTER(probe.serial));
	} else if (now - probe.sent > gint64{unresponsive_limit} * G_USEC_PER_SEC) {
		g_printerr("glimsel-web: the web process stopped responding; ending it.\n");
		guard_stop_watch();
		// Reported as a terminated web process: the crash path answers.
		webkit_web_view_terminate_web_process(web.view);
		return G_SOURCE_REMOVE;
	}
	return G_SOURCE_CONTINUE;
}

void guard_watch()
{
	if (!probe.timer)
		probe.timer = g_timeout_add_seconds(1, on_probe_tick, nullptr);
}

void guard_stop_watch()
{
	if (probe.timer)
		g_source_remove(probe.timer);
	probe.timer = 0;
	probe.sent = 0;
	probe.serial++;
}

// Every toolkit window is mapped through the window class's map; only the
// off-screen window that holds the view gets the real one. A pop-up that
// WebKit shows without asking (a datalist's suggestions, a tooltip) or any
// other window stays unmapped, so nothing reaches the display and no grab
// on it can succeed.
static void (*window_map)(GtkWidget *) = nullptr;

static void on_window_map(GtkWidget *widget)
{
	if (GTK_IS_OFFSCREEN_WINDOW(widget))
		window_map(widget);
}

// The window class and those of its subclasses made so far, which copied its
// map when they were made (later ones copy ours).
static void guard_window_class(GType type)
{
	auto *klass = static_cast<GtkWidgetClass *>(g_type_class_peek(type));
	if (klass && klass->map == window_map)
		klass->map = on_window_map;
	guint count = 0;
	g_autofree GType *children = g_type_children(type, &count);
	for (guint i = 0; i < count; i++)
		guard_window_class(children[i]);
}

static void guard_windows()
{
	if (window_map)
		return;
	// Kept for the program's life.
	auto *klass = GTK_WIDGET_CLASS(g_type_class_ref(GTK_TYPE_WINDOW));
	window_map = klass->map;
	guard_window_class(GTK_TYPE_WINDOW);
}

void guard_prepare()
{
	// The toolkit's own input method: an input method of the desktop's could
	// show its candidate window for a field the page focuses.
	g_setenv("GTK_IM_MODULE", "gtk-im-context-simple", TRUE);
}

void guard_view(WebKitWebView *view)
{
	guard_windows();
	webkit_web_view_set_is_muted(view, TRUE);
	g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
	g_signal_connect(view, "print", G_CALLBACK(on_print), nullptr);
	g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), nullptr);
	g_signal_connect(view, "run-color-chooser", G_CALLBACK(on_color_chooser), nullptr);
	g_signal_connect(view, "show-option-menu", G_CALLBACK(on_option_menu), nullptr);
	g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
	g_signal_connect(view, "authenticate", G_CALLBACK(on_authenticate), nullptr);
	g_signal_connect(view, "enter-fullscreen", G_CALLBACK(on_fullscreen), nullptr);
	g_signal_connect(view, "show-notification", G_CALLBACK(on_notification), nullptr);
	g_signal_connect(view, "query-permission-state", G_CALLBACK(on_permission_query), nullptr);
	g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}
