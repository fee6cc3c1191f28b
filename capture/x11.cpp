/*
 * Opens libX11 and libXi at run time and fills the global table X with their functions, so a
 * missing library gives a false return instead of a failed program start. The pointers in X may be
 * used only after load_x11() has returned true. The library handles stay open because those
 * pointers lead into them.
 */
#include "capture/x11.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

x11_functions X;

template <typename F> static bool resolve(void *library, const char *name, F &slot)
{
	void *symbol = dlsym(library, name);
	// Copies the pointer's bits, since dlsym returns an object pointer and the slot holds a
	// function pointer; a missing name leaves null there.
	memcpy(&slot, &symbol, sizeof slot);
	return symbol != nullptr;
}

bool load_x11()
{
	void *x11 = dlopen("libX11.so.6", RTLD_NOW);
	if (!x11)
		return false;
	void *xi = dlopen("libXi.so.6", RTLD_NOW);
	if (!xi)
		return false;
	// Stops at the first missing name, so the later slots stay null.
	bool ok = resolve(x11, "XOpenDisplay", X.XOpenDisplay) &&
		  resolve(x11, "XDefaultRootWindow", X.XDefaultRootWindow) &&
		  resolve(x11, "XDefaultScreen", X.XDefaultScreen) &&
		  resolve(x11, "XDisplayWidth", X.XDisplayWidth) &&
		  resolve(x11, "XDisplayHeight", X.XDisplayHeight) &&
		  resolve(x11, "XQueryExtension", X.XQueryExtension) &&
		  resolve(x11, "XConnectionNumber", X.XConnectionNumber) &&
		  resolve(x11, "XPending", X.XPending) && resolve(x11, "XNextEvent", X.XNextEvent) &&
		  resolve(x11, "XGetEventData", X.XGetEventData) &&
		  resolve(x11, "XFreeEventData", X.XFreeEventData) &&
		  resolve(x11, "XQueryPointer", X.XQueryPointer) && resolve(x11, "XFlush", X.XFlush) &&
		  resolve(x11, "XCloseDisplay", X.XCloseDisplay) &&
		  resolve(xi, "XIQueryVersion", X.XIQueryVersion) &&
		  resolve(xi, "XISelectEvents", X.XISelectEvents);
	if (!ok)
		return false;
	// Xlib ends the process with status 1 when the server goes away; the
	// watcher ends with 0 then. Optional: older libraries work without it.
	int (*set_io_error_handler)(int (*)(Display *)) = nullptr;
	if (resolve(x11, "XSetIOErrorHandler", set_io_error_handler))
		set_io_error_handler([](Display *) -> int {
			// _exit skips the stdio flush, so buffered output would be lost without this.
			fflush(stdout);
			_exit(0);
		});
	return true;
}
