// Nothing that glimsel-web starts (WebKit's processes, a bus the toolkit
// would launch) outlives it.
#pragma once

// Before GTK starts: adopt orphaned descendants, and keep the toolkit from
// launching a session bus of its own when there is none.
void prepare_children();

// At the end: ask every remaining child to stop, then wait for it (killing
// it after a short grace time).
void end_children();
