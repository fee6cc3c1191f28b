// Every bound that glimsel-web puts on a page and on its own answers, in one
// place. docs/web.md lists the same table.
#pragma once

#include <glib.h>

#include <cstdint>

// A "load" is answered by then: ok when the page's own document has arrived
// and been parsed (the rest of the load is stopped), otherwise an error
// (seconds).
constexpr guint load_limit = 30;

// An "eval" whose result has not settled by then is answered with an error
// (seconds).
constexpr guint eval_limit = 30;

// A picture of a page that has shown nothing new since the last snapshot is
// that snapshot, once the page's next rendering update has been painted;
// when that has not happened by then, a new snapshot is taken
// (milliseconds).
constexpr guint painted_limit = 250;

// A web process that stops responding for this long is ended (seconds).
constexpr guint unresponsive_limit = 20;

// WebKit's own memory check on the web process (MiB).
constexpr guint page_memory_limit = 3072;

// The web process never gets further past page_memory_limit than this,
// whatever the page is doing (MiB).
constexpr guint page_memory_margin = 512;

// glimsel-web reads the web process's resident memory from a thread of its
// own, at least this often near the kill threshold (milliseconds) ...
constexpr guint page_memory_interval = 10;

// ... and kills a web process that has more than this (MiB): halfway into the
// margin, so that a sample taken late under load still comes in time (at
// 1.5 GB/s the other half lasts 170 ms).
constexpr guint page_memory_kill = page_memory_limit + page_memory_margin / 2;

// A script's result whose JSON is longer than this is refused in the page
// (bytes).
constexpr int64_t result_limit = int64_t{64} << 20;
