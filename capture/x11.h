// Xlib and XInput 2, loaded at run time; the few types used are declared here.
#pragma once

struct Display;
using Window = unsigned long;
using Time = unsigned long;

struct XGenericEventCookie {
	int type;
	unsigned long serial;
	int send_event;
	Display *display;
	int extension;
	int evtype;
	unsigned int cookie;
	void *data;
};

union XEvent {
	int type;
	XGenericEventCookie xcookie;
	long pad[24];
};

struct XIEventMask {
	int deviceid;
	int mask_len;
	unsigned char *mask;
};

// Leading fields of XIRawEvent, up to the button number.
struct XIRawEvent {
	int type;
	unsigned long serial;
	int send_event;
	Display *display;
	int extension;
	int evtype;
	Time time;
	int deviceid;
	int sourceid;
	int detail;
};

enum { x_success = 0, x_generic_event = 35, xi_all_master_devices = 1, xi_raw_button_press = 15 };

struct x11_functions {
	Display *(*XOpenDisplay)(const char *);
	Window (*XDefaultRootWindow)(Display *);
	int (*XDefaultScreen)(Display *);
	int (*XDisplayWidth)(Display *, int);
	int (*XDisplayHeight)(Display *, int);
	int (*XQueryExtension)(Display *, const char *, int *, int *, int *);
	int (*XConnectionNumber)(Display *);
	int (*XPending)(Display *);
	int (*XNextEvent)(Display *, XEvent *);
	int (*XGetEventData)(Display *, XGenericEventCookie *);
	void (*XFreeEventData)(Display *, XGenericEventCookie *);
	int (*XQueryPointer)(Display *, Window, Window *, Window *, int *, int *, int *, int *,
			     unsigned int *);
	int (*XFlush)(Display *);
	int (*XCloseDisplay)(Display *);
	int (*XIQueryVersion)(Display *, int *, int *);
	int (*XISelectEvents)(Display *, Window, XIEventMask *, int);
};

// The function table, filled by load_x11().
extern x11_functions X;

// Loads libX11 and libXi and fills X; false when a library or a required
// function is missing.
bool load_x11();
