"""A private session bus and a scripted stand-in for the desktop portal.

Run as a program (with /usr/bin/python3, which has python3-gi), the module
owns org.freedesktop.portal.Desktop on the bus named by
DBUS_SESSION_BUS_ADDRESS and answers request-style portal methods from a
JSON script:

    {"Screenshot": [STEP, STEP, ...], ...}

Each call of a method takes the next step of its list (the last step is
reused). A step is an object with any of:

    "error": [NAME, MESSAGE]  fail the method call with this D-Bus error
    "response": N             response number (default 0)
    "results": {KEY: [SIGNATURE, VALUE]}   results dictionary
    "parameters": [SIGNATURE, VALUE]       raw Response parameters instead
    "delay": SECONDS          wait before the Response (default 0)
    "never": true             send no Response
    "exit": SECONDS           leave the bus after SECONDS (with "never": a
                              portal that goes away without answering)
    "reply_path": PATH        Request path returned by the call
                              (default: the path made from the handle_token)
    "emit_path": PATH         object path of the Response (same default)
    "close_after": SECONDS    (CreateSession, SelectSources, Start) emit the
                              session's Closed signal SECONDS after the call
    "close_path": PATH        ... on this object path instead

ScreenCast: CreateSession registers a Session object at the path made from
"session_handle_token"; its default results are {"session_handle": that path}
and any string result "$session" stands for it. The Session's Close method is
logged like every call. Further top-level keys of the script:

    "AvailableCursorModes": N | null   the property (default 3); null makes
                                       the property read fail
    "pipewire": SOCKET                 OpenPipeWireRemote connects to this
                                       socket and returns the descriptor
    "OpenPipeWireRemote": [STEP, ...]  steps with "error", or "handle": N to
                                       answer with index N into the list
    "Close": [STEP, ...]               a step with "never": the Session's
                                       Close gets no answer

Every request-style call registers a Request object at the path it returns;
its Close method is logged and removes the object.

SIGUSR1 makes the portal emit Closed on every open session.

Responses go, like the real portal's, to the caller only, on the Request path
made from the caller's unique name and the "handle_token" option. Every call
(and every property read) is appended to the log file as one JSON line:
interface, method, sender, token, request_path, the unpacked arguments, the
call's signature ("signature"), the entries of its options dictionary in
their order with their types ("options": [[KEY, TYPE, VALUE], ...]), the
object path and the wall-clock time.

Imported by the tests, the module offers SessionBus and FakePortal, which
start these processes and stop them again.
"""

import json
import os
import select
import signal
import subprocess
import sys
import time

PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"

# Request-style methods per interface; all of them answer "(o)".
INTERFACES = """
<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SelectSources">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="OpenPipeWireRemote">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="h" name="fd" direction="out"/>
    </method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


SESSION_INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed">
      <arg type="a{sv}" name="details"/>
    </signal>
  </interface>
</node>
"""


REQUEST_INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
    <signal name="Response">
      <arg type="u" name="response"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>
"""


def request_path(sender, token):
    return "%s/request/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), token)


def session_path(sender, token):
    return "%s/session/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), token)


def _read_line(stream, timeout):
    """One line from a pipe, or None when it does not come in time."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode().strip()


def _stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=5)


class SessionBus:
    """A dbus-daemon of its own with no service activation."""

    def __init__(self, workdir):
        os.makedirs(workdir, exist_ok=True)
        os.chmod(workdir, 0o755)
        config = os.path.join(workdir, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=workdir))
        self.process = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--print-address", "--nofork", "--nopidfile"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.address = _read_line(self.process.stdout, 10)
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        _stop(self.process)
        self.process.stdout.close()


class FakePortal:
    """The service below, started on `bus` with `script`."""

    def __init__(self, bus, script, workdir):
        self.script_file = os.path.join(workdir, "portal-script.json")
        self.log_file = os.path.join(workdir, "portal-log.jsonl")
        with open(self.script_file, "w") as f:
            json.dump(script, f)
        open(self.log_file, "w").close()
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.abspath(__file__), self.script_file, self.log_file],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        if _read_line(self.process.stdout, 10) != "ready":
            self.stop()
            raise RuntimeError("the fake portal did not start")

    def calls(self):
        with open(self.log_file) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for_calls(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while len(calls := self.calls()) < count:
            if time.monotonic() > deadline:
                raise TimeoutError("the portal got %d calls, not %d" % (len(calls), count))
            time.sleep(0.02)
        return calls

    def running(self):
        return self.process.poll() is None

    def close_sessions(self):
        """Emit Closed on every open session."""
        self.process.send_signal(signal.SIGUSR1)

    def stop(self):
        _stop(self.process)
        self.process.stdout.close()


# ---------------------------------------------------------------------------
# The service


def _split(signature):
    """The complete types of a tuple's or dictionary entry's inner signature."""
    types, i = [], 0
    while i < len(signature):
        j = i
        while signature[j] == "a":
            j += 1
        if signature[j] in "({":
            depth, k = 0, j
            while True:
                depth += signature[k] in "({"
                depth -= signature[k] in ")}"
                k += 1
                if depth == 0:
                    break
            j = k
        else:
            j += 1
        types.append(signature[i:j])
        i = j
    return types


def _plain(signature, value):
    """JSON `value` as PyGObject wants it for `signature`; a "v" is [SIGNATURE, VALUE]."""
    from gi.repository import GLib
    if signature == "v":
        inner, v = value
        return GLib.Variant(inner, _plain(inner, v))
    if signature.startswith("a{"):
        key, item = _split(signature[2:-1])
        return {_plain(key, k): _plain(item, v) for k, v in value.items()}
    if signature.startswith("a"):
        return [_plain(signature[1:], v) for v in value]
    if signature.startswith("("):
        return tuple(_plain(s, v) for s, v in zip(_split(signature[1:-1]), value))
    return value


def _serve(script_file, log_file):
    from gi.repository import Gio, GLib

    with open(script_file) as f:
        script = json.load(f)
    counts = {}
    sessions = {}  # path -> (connection, sender, registration id)
    unanswered = []
    loop = GLib.MainLoop()
    session_info = Gio.DBusNodeInfo.new_for_xml(SESSION_INTERFACE).interfaces[0]
    request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST_INTERFACE).interfaces[0]
    requests = {}  # path -> registration id

    def next_step(method):
        steps = script.get(method) or [{}]
        n = counts.get(method, 0)
        counts[method] = n + 1
        return steps[min(n, len(steps) - 1)]

    def variant_dict(entries):
        return {key: GLib.Variant(sig, _plain(sig, value)) for key, (sig, value) in (entries or {}).items()}

    def substitute(entries, session):
        return {key: [sig, session if value == "$session" else value]
                for key, (sig, value) in (entries or {}).items()}

    def log(entry):
        entry["time"] = time.time()
        with open(log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def typed_options(parameters):
        """The last a{sv} argument as [[key, type, value], ...] in its order."""
        for i in reversed(range(parameters.n_children())):
            child = parameters.get_child_value(i)
            if child.get_type_string() == "a{sv}":
                out = []
                for j in range(child.n_children()):
                    entry = child.get_child_value(j)
                    value = entry.get_child_value(1).get_variant()
                    out.append([entry.get_child_value(0).get_string(), value.get_type_string(), value.unpack()])
                return out
        return []

    def close_session(path, connection=None, sender=None):
        if path in sessions:
            connection, sender, registration = sessions.pop(path)
            connection.unregister_object(registration)
        if connection:
            connection.emit_signal(sender, path, "org.freedesktop.portal.Session", "Closed",
                                   GLib.Variant("(a{sv})", ({},)))
            connection.flush_sync(None)
        return False

    def close_all():
        for path in list(sessions):
            close_session(path)
        return True

    def on_session_call(connection, sender, path, interface, method, parameters, invocation):
        log({"interface": interface, "method": method, "sender": sender, "token": "", "request_path": "",
             "args": parameters.unpack(), "signature": parameters.get_type_string(), "options": [],
             "path": path})
        if path in sessions:
            connection.unregister_object(sessions.pop(path)[2])
        if not next_step(method).get("never"):
            invocation.return_value(None)
        else:
            unanswered.append(invocation)  # kept, so that no error goes back either

    def on_request_call(connection, sender, path, interface, method, parameters, invocation):
        log({"interface": interface, "method": method, "sender": sender, "token": "", "request_path": path,
             "args": parameters.unpack(), "signature": parameters.get_type_string(), "options": [],
             "path": path})
        if path in requests:
            connection.unregister_object(requests.pop(path))
        invocation.return_value(None)

    def add_request(connection, path):
        if path not in requests:
            try:
                requests[path] = connection.register_object(path, request_info, on_request_call, None, None)
            except GLib.Error:
                pass

    def open_remote(connection, step, invocation):
        import socket
        fds = []
        if script.get("pipewire"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(script["pipewire"])
                fds.append(s.detach())
            except OSError:
                s.close()
        fd_list = Gio.UnixFDList.new_from_array(fds)
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (step.get("handle", 0),)), fd_list)

    def respond(connection, sender, path, step):
        if "parameters" in step:
            sig, value = step["parameters"]
            parameters = GLib.Variant(sig, tuple(value))
        else:
            parameters = GLib.Variant("(ua{sv})", (step.get("response", 0), variant_dict(step.get("results"))))
        connection.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response", parameters)
        connection.flush_sync(None)
        return False

    def leave():
        loop.quit()
        return False

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        args = parameters.unpack()
        options = next((a for a in reversed(args) if isinstance(a, dict)), {})
        token = options.get("handle_token", "")
        handle = request_path(sender, token)
        log({"interface": interface, "method": method, "sender": sender, "token": token,
             "request_path": handle, "args": args, "signature": parameters.get_type_string(),
             "options": typed_options(parameters), "path": path})
        step = next_step(method)
        if "error" in step:
            invocation.return_dbus_error(step["error"][0], step["error"][1])
            return
        if method == "OpenPipeWireRemote":
            open_remote(connection, step, invocation)
            return
        session = args[0] if method in ("SelectSources", "Start") else ""
        if method == "CreateSession":
            session = session_path(sender, options.get("session_handle_token", ""))
            if session not in sessions:
                registration = connection.register_object(session, session_info, on_session_call, None, None)
                sessions[session] = (connection, sender, registration)
            if "results" not in step and "parameters" not in step:
                step = dict(step, results={"session_handle": ["s", "$session"]})
        if "results" in step:
            step = dict(step, results=substitute(step["results"], session))
        if "close_after" in step:
            GLib.timeout_add(int(step["close_after"] * 1000), close_session, step.get("close_path", session),
                             connection, sender)
        add_request(connection, step.get("reply_path", handle))
        invocation.return_value(GLib.Variant("(o)", (step.get("reply_path", handle),)))
        if not step.get("never"):
            GLib.timeout_add(int(step.get("delay", 0) * 1000), respond, connection, sender,
                             step.get("emit_path", handle), step)
        if "exit" in step:
            GLib.timeout_add(int(step["exit"] * 1000), leave)

    def on_get_property(connection, sender, path, interface, name):
        log({"interface": "org.freedesktop.DBus.Properties", "method": "Get", "sender": sender, "token": "",
             "request_path": "", "args": [interface, name], "signature": "(ss)", "options": [], "path": path})
        if name == "AvailableCursorModes":
            modes = script.get("AvailableCursorModes", 3)
            return None if modes is None else GLib.Variant("u", modes)
        return GLib.Variant("u", 3 if name == "AvailableSourceTypes" else 1)

    def on_bus(connection, name):
        node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
        for info in node.interfaces:
            connection.register_object(PORTAL_PATH, info, on_call, on_get_property, None)

    def on_name(connection, name):
        print("ready", flush=True)

    def on_lost(connection, name):
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, PORTAL_NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, leave)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, close_all)
    loop.run()


if __name__ == "__main__":
    _serve(sys.argv[1], sys.argv[2])
