"""The few Xlib calls the tools lack, through ctypes: placing RandR CRTCs
exactly (xrandr shifts every layout to start at 0,0) and sending a window
manager's close request (WM_DELETE_WINDOW) to a window."""
import ctypes
import time

_ulong = ctypes.c_ulong
_X = None
_XR = None


class _Resources(ctypes.Structure):
    _fields_ = [("timestamp", _ulong), ("configTimestamp", _ulong),
                ("ncrtc", ctypes.c_int), ("crtcs", ctypes.POINTER(_ulong)),
                ("noutput", ctypes.c_int), ("outputs", ctypes.POINTER(_ulong)),
                ("nmode", ctypes.c_int), ("modes", ctypes.c_void_p)]


class _CrtcInfo(ctypes.Structure):
    _fields_ = [("timestamp", _ulong), ("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_uint), ("height", ctypes.c_uint), ("mode", _ulong),
                ("rotation", ctypes.c_ushort), ("noutput", ctypes.c_int),
                ("outputs", ctypes.POINTER(_ulong)), ("rotations", ctypes.c_ushort),
                ("npossible", ctypes.c_int), ("possible", ctypes.POINTER(_ulong))]


class _OutputInfo(ctypes.Structure):
    _fields_ = [("timestamp", _ulong), ("crtc", _ulong), ("name", ctypes.c_char_p),
                ("nameLen", ctypes.c_int), ("mm_width", _ulong), ("mm_height", _ulong),
                ("connection", ctypes.c_ushort), ("subpixel_order", ctypes.c_ushort),
                ("ncrtc", ctypes.c_int), ("crtcs", ctypes.POINTER(_ulong)),
                ("nclone", ctypes.c_int), ("clones", ctypes.POINTER(_ulong)),
                ("nmode", ctypes.c_int), ("npreferred", ctypes.c_int),
                ("modes", ctypes.POINTER(_ulong))]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", _ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", _ulong), ("message_type", _ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _MapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", _ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", _ulong), ("window", _ulong),
                ("override_redirect", ctypes.c_int)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", _ClientMessage), ("xmap", _MapEvent),
                ("pad", ctypes.c_long * 24)]


def _libs():
    global _X, _XR
    if _X is None:
        X = ctypes.CDLL("libX11.so.6")
        X.XOpenDisplay.restype = ctypes.c_void_p
        X.XOpenDisplay.argtypes = [ctypes.c_char_p]
        X.XCloseDisplay.argtypes = [ctypes.c_void_p]
        X.XDefaultRootWindow.restype = _ulong
        X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        X.XInternAtom.restype = _ulong
        X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        X.XSendEvent.argtypes = [ctypes.c_void_p, _ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.POINTER(_Event)]
        X.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        X.XSelectInput.argtypes = [ctypes.c_void_p, _ulong, ctypes.c_long]
        X.XPending.argtypes = [ctypes.c_void_p]
        X.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Event)]
        X.XGetImage.restype = ctypes.c_void_p
        X.XGetImage.argtypes = [ctypes.c_void_p, _ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, _ulong, ctypes.c_int]
        X.XGetPixel.restype = _ulong
        X.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        X.XFree.argtypes = [ctypes.c_void_p]
        XR = ctypes.CDLL("libXrandr.so.2")
        XR.XRRGetScreenResources.restype = ctypes.POINTER(_Resources)
        XR.XRRGetScreenResources.argtypes = [ctypes.c_void_p, _ulong]
        XR.XRRFreeScreenResources.argtypes = [ctypes.POINTER(_Resources)]
        XR.XRRGetOutputInfo.restype = ctypes.POINTER(_OutputInfo)
        XR.XRRGetOutputInfo.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Resources), _ulong]
        XR.XRRFreeOutputInfo.argtypes = [ctypes.POINTER(_OutputInfo)]
        XR.XRRGetCrtcInfo.restype = ctypes.POINTER(_CrtcInfo)
        XR.XRRGetCrtcInfo.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Resources), _ulong]
        XR.XRRFreeCrtcInfo.argtypes = [ctypes.POINTER(_CrtcInfo)]
        XR.XRRSetCrtcConfig.restype = ctypes.c_int
        XR.XRRSetCrtcConfig.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Resources), _ulong, _ulong,
                                        ctypes.c_int, ctypes.c_int, _ulong, ctypes.c_ushort,
                                        ctypes.POINTER(_ulong), ctypes.c_int]
        _X, _XR = X, XR
    return _X, _XR


class _Display:
    def __init__(self, name):
        self.X, self.XR = _libs()
        self.d = self.X.XOpenDisplay(name.encode())
        if not self.d:
            raise OSError(f"cannot open display {name}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.X.XCloseDisplay(self.d)
        return False


def place_outputs(display, positions):
    """Moves the CRTC of each named output to its (x, y), keeping its mode.

    positions: {"DUMMY0": (x, y), ...}. Raises OSError when the server refuses."""
    with _Display(display) as dpy:
        X, XR, d = dpy.X, dpy.XR, dpy.d
        res = XR.XRRGetScreenResources(d, X.XDefaultRootWindow(d))
        try:
            for i in range(res.contents.noutput):
                out = XR.XRRGetOutputInfo(d, res, res.contents.outputs[i])
                try:
                    name = out.contents.name.decode()
                    crtc = out.contents.crtc
                finally:
                    XR.XRRFreeOutputInfo(out)
                if name not in positions or not crtc:
                    continue
                info = XR.XRRGetCrtcInfo(d, res, crtc)
                try:
                    x, y = positions[name]
                    c = info.contents
                    status = XR.XRRSetCrtcConfig(d, res, crtc, 0, x, y, c.mode, c.rotation,
                                                 c.outputs, c.noutput)
                finally:
                    XR.XRRFreeCrtcInfo(info)
                if status != 0:
                    raise OSError(f"the server refused to move {name} to {x},{y} (status {status})")
        finally:
            XR.XRRFreeScreenResources(res)
        X.XSync(d, 0)


def request_close(display, window):
    """Sends WM_DELETE_WINDOW to window, as a window manager's close button does."""
    with _Display(display) as dpy:
        X, d = dpy.X, dpy.d
        ev = _Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = X.XInternAtom(d, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = X.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        if not X.XSendEvent(d, window, 0, 0, ctypes.byref(ev)):
            raise OSError(f"XSendEvent to window {window:#x} failed")
        X.XSync(d, 0)


class Screen:
    """An open connection for reading single pixels of the root window quickly."""

    def __init__(self, display):
        self._dpy = _Display(display)
        self.root = self._dpy.X.XDefaultRootWindow(self._dpy.d)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._dpy.__exit__()
        return False

    def pixel(self, x, y):
        """(r, g, b) of the root window at x, y (24-bit TrueColor)."""
        X, d = self._dpy.X, self._dpy.d
        image = X.XGetImage(d, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise OSError(f"XGetImage at {x},{y} failed")
        try:
            v = X.XGetPixel(image, 0, 0)
        finally:
            _destroy_image(image)
        return (v >> 16) & 255, (v >> 8) & 255, v & 255


class MapWatch:
    """Windows mapped as children of the root window (MapNotify), from the
    watch's start on: top-level windows and pop-ups alike."""

    def __init__(self, display):
        self._dpy = _Display(display)
        X, d = self._dpy.X, self._dpy.d
        X.XSelectInput(d, X.XDefaultRootWindow(d), 1 << 19)  # SubstructureNotifyMask
        X.XSync(d, 0)
        self.seen = []  # (window, override_redirect) of every MapNotify so far

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._dpy.__exit__()
        return False

    def collect(self, seconds=0.0):
        """Reads the events for seconds (at least once); returns self.seen."""
        X, d = self._dpy.X, self._dpy.d
        end = time.monotonic() + seconds
        ev = _Event()
        while True:
            X.XSync(d, 0)
            while X.XPending(d):
                X.XNextEvent(d, ctypes.byref(ev))
                if ev.type == 19:  # MapNotify
                    self.seen.append((ev.xmap.window, bool(ev.xmap.override_redirect)))
            if time.monotonic() >= end:
                return self.seen
            time.sleep(0.02)


def _destroy_image(image):
    # XImage's function table starts after its fields; destroy_image is its first entry
    class _Funcs(ctypes.Structure):
        _fields_ = [("create_image", ctypes.c_void_p),
                    ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]
    offset = _XIMAGE_FUNCS_OFFSET
    funcs = _Funcs.from_address(image + offset)
    funcs.destroy_image(image)


# offsetof(XImage, f): 2 ints, int, char*, 9 ints + 3 ints... as laid out on 64-bit Linux
_XIMAGE_FUNCS_OFFSET = 88
