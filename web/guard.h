// What a page may not do: keep a command waiting (dialogs, printing, a web
// process that stops responding) or reach the user's desktop (windows,
// choosers, menus, full screen, notifications, sound, the clipboard).
#pragma once

#include "bounds.h"

#include <webkit2/webkit2.h>

// Before GTK starts: no input method of the desktop's.
void guard_prepare();

// Settings and features that keep the page off the desktop.
void guard_settings(WebKitSettings *settings);

// Handlers on the view's signals that answer at once, in place of WebKit's
// own windows and dialogs; mutes the view. From then on no window but an
// off-screen one is ever mapped.
void guard_view(WebKitWebView *view);

// Watches the web process from the first load on: one that answers no
// probe for unresponsive_limit seconds is ended (reported as terminated).
void guard_watch();
// Stops watching (the web process has ended; the next load starts another).
void guard_stop_watch();
