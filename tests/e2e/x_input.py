#!/usr/bin/env python3
"""Real keyboard and pointer input for a webkit scenario, through the X
server's test extension: the keys and clicks come to the window as a user's
would, through GTK and the web view, and queue there as a user's do.

Started by webkit_smoke.sh before the X server: listens on a free loopback
port, which it writes to the file PORT_FILE, and opens the display named on
the first line of the file DISPLAY_FILE (written once the server runs; its
second line is the server's authority file) at the first request.
Answers the page's requests (the page allows http://127.0.0.1:* to connect):

  POST /move  {"x": X, "y": Y}            the pointer to screen point X, Y
  POST /type  {"click": [X, Y], "text": T, "interval_ms": N,
               "then_ms": D, "then_click": [X, Y]}
      a click at `click`, then T a key every N ms, then after D ms a click at
      `then_click` (if given); answered once all was sent, with {"sent": [...]}:
      the wall-clock time (ms since the epoch) at which each key was sent;
      without `click` the keys go where the focus is ("\n" is Return, "\x1b"
      Escape).
  POST /shot  {"name": N}                 the whole screen as PNG_DIR/N.png
      (PNG_DIR: the fourth argument; N of letters, digits, "-" and "_").
  POST /keys  {"keys": ["Tab", "shift+Tab", "ctrl+a", "Return"], "interval_ms": N}
      each named key (an X key name, "shift+" or "ctrl+" held with it) pressed and
      released, one every N ms; answered once all were sent.
  POST /steps  {"steps": [S, ...]}
      keys and presses one after the other, with no wait but those asked for,
      as a user's hands make them; each step S is one of
        {"text": T, "interval_ms": N}      T typed, a key every N ms
        {"keys": [K, ...], "interval_ms": N}  named keys, as /keys
        {"click": [X, Y], "button": B, "count": C}  C presses and releases of
            button B (1 left, 2 middle, 3 right, 8 back, 9 forward; 1 by
            default) at X, Y, as quick as a double or triple click
        {"hold": K, "ms": N}               the named key K held down N ms
            (the X server repeats it), then released
        {"drag": [[X1, Y1], [X2, Y2]]}     button 1 pressed at the first point,
            the pointer moved to the second in a few steps, released there
        {"wait_ms": N}
      answered once all were sent.
  POST /windows  {}                       {"windows": [T, ...]}: the titles of
      the top-level windows shown now (no window manager runs: they are the
      root's children), so that a scenario sees a dialog of GTK open and close;
      with {"popups": true}, the pop-ups shown (menus, tooltips) instead, each
      as its size "WxH".
  POST /control  {...}                    a control line of the test double
      (tests/fake_server/control.h), for a scenario that delays its answers:
      written to the FIFO named by QUARVELL_CONTROL, answered with the
      double's reply, its next line in the file QUARVELL_CONTROL_REPLIES.

Every request is answered within its own time (the text is bounded), and the
program ends by itself after its time limit.

  x_input.py PORT_FILE DISPLAY_FILE [SECONDS [PNG_DIR]]
"""
import ctypes
import json
import os
import re
import struct
import zlib
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_TEXT = 200
MAX_KEYS = 100
MAX_INTERVAL_MS = 1000
MAX_BODY = 4096
CONTROL_SECONDS = 10

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XKeycodeToKeysym.restype = ctypes.c_ulong
x11.XKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XDefaultScreen.argtypes = [ctypes.c_void_p]
x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
        ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
        ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
        ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p),
    ]


IS_VIEWABLE = 2
MAX_WINDOWS = 4096
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
x11.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
x11.XFree.argtypes = [ctypes.c_void_p]


def windows(popups=False):
    """The titles of the root's children that are shown and are not pop-ups (menus, tooltips), or the sizes of the pop-ups."""
    root = x11.XDefaultRootWindow(display)
    root_back, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    if not x11.XQueryTree(display, root, ctypes.byref(root_back), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count)):
        raise OSError("cannot list the windows")
    titles = []
    try:
        for k in range(min(count.value, MAX_WINDOWS)):
            attributes = XWindowAttributes()
            if not x11.XGetWindowAttributes(display, children[k], ctypes.byref(attributes)):
                continue
            if attributes.map_state != IS_VIEWABLE or bool(attributes.override_redirect) != popups:
                continue
            if popups:
                titles.append(f"{attributes.width}x{attributes.height}")
                continue
            name = ctypes.c_char_p()
            if x11.XFetchName(display, children[k], ctypes.byref(name)) and name.value is not None:
                titles.append(name.value.decode("utf-8", "replace"))
                x11.XFree(name)
            else:
                titles.append("")
    finally:
        if children:
            x11.XFree(children)
    return titles


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
        ("obdata", ctypes.c_void_p), ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)),
    ]

display = None
lock = threading.Lock()
control_lock = threading.Lock()
NAMES = {" ": "space", ".": "period", ",": "comma", "-": "minus", "'": "apostrophe", "/": "slash", "_": "underscore", "\n": "Return", "\x1b": "Escape", "\b": "BackSpace"}


def open_display():
    global display
    if display:
        return
    with open(sys.argv[2]) as named:
        name, _, authority = named.read(4096).partition("\n")
    if authority.strip():
        os.environ["XAUTHORITY"] = authority.strip()
    display = x11.XOpenDisplay(name.strip().encode())
    if not display:
        raise ValueError(f"cannot open the display {name!r}")


MODIFIERS = {"shift": b"Shift_L", "ctrl": b"Control_L"}


def press(keysym, held=()):
    """Presses and releases the key of `keysym`, with the modifiers named in `held` ("shift", "ctrl") held."""
    code = x11.XKeysymToKeycode(display, keysym)
    if keysym == 0 or code == 0:
        raise ValueError(f"no key for keysym {keysym}")
    codes = [x11.XKeysymToKeycode(display, x11.XStringToKeysym(MODIFIERS[name])) for name in held]
    for modifier in codes:
        xtst.XTestFakeKeyEvent(display, modifier, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    for modifier in reversed(codes):
        xtst.XTestFakeKeyEvent(display, modifier, 0, 0)
    x11.XFlush(display)


def key(char):
    keysym = x11.XStringToKeysym(NAMES.get(char, char).encode())
    code = x11.XKeysymToKeycode(display, keysym)
    if keysym == 0 or code == 0:
        raise ValueError(f"no key for {char!r}")
    press(keysym, ("shift",) if x11.XKeycodeToKeysym(display, code, 0) != keysym else ())


def named_key(name):
    """An X key name ("Tab", "Return"), "shift+" or "ctrl+" (or both) before it for the modifier held."""
    *held, base = name.split("+") if name != "+" else [name]
    if any(modifier not in MODIFIERS for modifier in held):
        raise ValueError(f"no modifier in {name!r}")
    keysym = x11.XStringToKeysym(base.encode())
    if keysym == 0:
        raise ValueError(f"no key named {name!r}")
    press(keysym, tuple(held))


def move(x, y):
    xtst.XTestFakeMotionEvent(display, -1, int(x), int(y), 0)
    x11.XFlush(display)


def click(x, y):
    move(x, y)
    time.sleep(0.02)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XFlush(display)


MAX_STEPS = 40
DRAG_STEPS = 8


def clicks(x, y, button=1, count=1):
    """`count` presses and releases of `button` at x, y, within the double-click time."""
    if button not in (1, 2, 3, 8, 9) or count not in (1, 2, 3):
        raise ValueError("a click is of button 1, 2, 3, 8 or 9, pressed 1 to 3 times")
    move(x, y)
    time.sleep(0.02)
    for k in range(count):
        if k > 0:
            time.sleep(0.04)
        xtst.XTestFakeButtonEvent(display, button, 1, 0)
        xtst.XTestFakeButtonEvent(display, button, 0, 0)
        x11.XFlush(display)


def drag(start, end):
    move(*start)
    time.sleep(0.02)
    xtst.XTestFakeButtonEvent(display, 1, 1, 0)
    x11.XFlush(display)
    for k in range(1, DRAG_STEPS + 1):
        time.sleep(0.01)
        move(start[0] + (end[0] - start[0]) * k / DRAG_STEPS, start[1] + (end[1] - start[1]) * k / DRAG_STEPS)
    xtst.XTestFakeButtonEvent(display, 1, 0, 0)
    x11.XFlush(display)


def each(items, most, too_many, press, interval):
    """Presses each of `items` with `press`, `interval` seconds apart."""
    if len(items) > most:
        raise ValueError(too_many)
    for item in items:
        press(item)
        time.sleep(interval)


def steps(listed):
    if not isinstance(listed, list) or len(listed) > MAX_STEPS:
        raise ValueError("steps must be a list of at most %d" % MAX_STEPS)
    for step in listed:
        interval = min(float(step.get("interval_ms", 0)), MAX_INTERVAL_MS) / 1000
        if "text" in step:
            each(str(step["text"]), MAX_TEXT, "text too long", key, interval)
        elif "keys" in step:
            each([str(k) for k in step["keys"]], MAX_KEYS, "too many keys", named_key, interval)
        elif "click" in step:
            clicks(*step["click"], int(step.get("button", 1)), int(step.get("count", 1)))
        elif "drag" in step:
            drag(*step["drag"])
        elif "hold" in step:
            code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(str(step["hold"]).encode()))
            if code == 0:
                raise ValueError(f"no key named {step['hold']!r}")
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
            x11.XFlush(display)
            time.sleep(min(float(step.get("ms", 0)), MAX_INTERVAL_MS) / 1000)
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
            x11.XFlush(display)
        elif "wait_ms" in step:
            time.sleep(min(float(step["wait_ms"]), MAX_INTERVAL_MS) / 1000)
        else:
            raise ValueError(f"no such step: {step!r}")


def control(line):
    """Sends one control line to the test double and gives its reply (the next line it writes)."""
    fifo, replies = os.environ.get("QUARVELL_CONTROL"), os.environ.get("QUARVELL_CONTROL_REPLIES")
    if not fifo or not replies:
        raise ValueError("the test double takes no control lines in this scenario")
    with control_lock:
        with open(replies, "rb") as read:
            seen = read.read().count(b"\n")
        with open(fifo, "w") as out:
            out.write(line + "\n")
        end = time.monotonic() + CONTROL_SECONDS
        while time.monotonic() < end:
            with open(replies, "rb") as read:
                lines = read.read().split(b"\n")
            if len(lines) > seen + 1:
                return lines[seen]
            time.sleep(0.05)
    raise OSError("the test double did not answer the control line")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def shot(path):
    """The whole screen as an RGB PNG at `path` (a 24- or 32-bit TrueColor screen, as Xvfb's)."""
    screen = x11.XDefaultScreen(display)
    width, height = x11.XDisplayWidth(display, screen), x11.XDisplayHeight(display, screen)
    pointer = x11.XGetImage(display, x11.XDefaultRootWindow(display), 0, 0, width, height, 0xFFFFFFFF, 2)
    if not pointer:
        raise ValueError("the screen could not be read")
    image = ctypes.cast(pointer, ctypes.POINTER(XImage)).contents
    try:
        if image.bits_per_pixel != 32:
            raise ValueError(f"{image.bits_per_pixel} bits per pixel")
        raw = ctypes.string_at(image.data, image.bytes_per_line * height)
        rows = bytearray()
        for y in range(height):
            line = raw[y * image.bytes_per_line : y * image.bytes_per_line + width * 4]
            rows.append(0)
            pixels = bytearray(width * 3)
            pixels[0::3] = line[2::4]
            pixels[1::3] = line[1::4]
            pixels[2::3] = line[0::4]
            rows += pixels
    finally:
        # XDestroyImage is a macro of Xlib: the image's own function frees it.
        image.destroy_image(pointer)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    with open(path + ".part", "wb") as out:
        out.write(png)
    os.replace(path + ".part", path)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body=b"{}"):
        self.send_response(status)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_OPTIONS(self):
        self.answer(204, b"")

    def do_POST(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
            if length > MAX_BODY:
                raise ValueError("request too long")
            request = json.loads(self.rfile.read(length) or b"{}")
            if self.path == "/control":
                # Not under the input's lock: a delay is set while keys are being typed.
                self.answer(200, control(json.dumps(request)))
                return
            with lock:
                open_display()
                if self.path == "/move":
                    move(request["x"], request["y"])
                elif self.path == "/shot":
                    name = str(request["name"])
                    if len(sys.argv) < 5 or not re.fullmatch(r"[A-Za-z0-9_-]{1,80}", name):
                        raise ValueError("no picture folder, or a bad picture name")
                    shot(os.path.join(sys.argv[4], name + ".png"))
                elif self.path == "/type":
                    text = str(request["text"])
                    interval = min(float(request.get("interval_ms", 0)), MAX_INTERVAL_MS) / 1000
                    if len(text) > MAX_TEXT:
                        raise ValueError("text too long")
                    if request.get("click") is not None:
                        click(*request["click"])
                        time.sleep(0.1)
                    sent = []
                    for char in text:
                        key(char)
                        sent.append(time.time() * 1000)
                        time.sleep(interval)
                    time.sleep(min(float(request.get("then_ms", 0)), MAX_INTERVAL_MS) / 1000)
                    if request.get("then_click") is not None:
                        click(*request["then_click"])
                    self.answer(200, json.dumps({"sent": sent}).encode())
                    return
                elif self.path == "/keys":
                    interval = min(float(request.get("interval_ms", 0)), MAX_INTERVAL_MS) / 1000
                    each([str(k) for k in request["keys"]], MAX_KEYS, "too many keys", named_key, interval)
                elif self.path == "/steps":
                    steps(request["steps"])
                elif self.path == "/windows":
                    self.answer(200, json.dumps({"windows": windows(bool(request.get("popups")))}).encode())
                    return
                else:
                    self.answer(404)
                    return
            self.answer(200)
        except (KeyError, TypeError, ValueError, OSError) as failure:
            self.answer(400, json.dumps({"error": str(failure)}).encode())


def main():
    port_file = sys.argv[1]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 180
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.timeout = 1
    with open(port_file + ".part", "w") as out:
        out.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        server.handle_request()


if __name__ == "__main__":
    main()
