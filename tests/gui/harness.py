"""Drives the real quilloran.exe under Wine on a private Xvfb display:
start it, find its windows, send keys, type into its file dialogs, capture
its client area, stop it. Every wait has a timeout, so a stuck dialog fails
the test instead of hanging the run."""
import contextlib
import fcntl
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_files  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class HarnessError(AssertionError):
    pass


def _find_build_file(variable, name):
    path = os.environ.get(variable)
    if not path:
        build_dir = os.environ.get("QUILLORAN_WINDOWS_BUILD_DIR",
                                   os.path.join(ROOT, "build", "windows"))
        path = os.path.join(build_dir, name)
    return os.path.abspath(path)


def wine_environment():
    """The environment of scripts/wine-env.sh, with a Wine prefix of the GUI
    tests' own, so that stopping its server never touches other Wine users."""
    script = os.path.join(ROOT, "scripts", "wine-env.sh")
    out = subprocess.run(
        ["bash", "-c", 'QLN_ROOT="$1"; source "$2" >/dev/null && env -0', "bash", ROOT, script],
        capture_output=True, timeout=30, check=True).stdout
    env = dict(item.split("=", 1) for item in out.decode().split("\0") if "=" in item)
    env["WINEPREFIX"] = os.path.abspath(os.environ.get(
        "QUILLORAN_WINEPREFIX", os.path.join(ROOT, "build", "gui-wine-prefix")))
    return env


def wineserver():
    return shutil.which("wineserver") or "/usr/lib/wine/wineserver"


def ensure_wine_prefix(env, timeout=240):
    """Creates the prefix once (on the caller's display); later calls return at once."""
    prefix = env["WINEPREFIX"]
    stamp = os.path.join(prefix, ".quilloran-initialised")
    if os.path.exists(stamp):
        return
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp):
            return
        shutil.rmtree(prefix, ignore_errors=True)
        try:
            subprocess.run([env["QLN_WINE"], "wineboot", "--init"], env=env, timeout=timeout,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            subprocess.run([wineserver(), "-w"], env=env, timeout=timeout, check=True)
        except (subprocess.SubprocessError, OSError) as error:
            subprocess.run([wineserver(), "-k"], env=env, timeout=30)
            raise HarnessError("could not create the Wine prefix %s: %s" % (prefix, error))
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            raise HarnessError("Wine prefix %s incomplete" % prefix)
        open(stamp, "w").close()


def wait_until(condition, timeout, what, interval=0.1):
    """Polls condition() until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def unix_to_wine_path(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Display:
    """A private Xvfb server on a free display number."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or self.process.poll() is not None:
                os.close(read_end)
                self.close()
                raise HarnessError("Xvfb did not start")
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        self.name = ":" + number.decode().strip()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Session:
    """One display and one Wine prefix, shared by the tests of a module."""

    def __init__(self):
        self.exe = _find_build_file("QUILLORAN_EXE", "quilloran.exe")
        self.probe_exe = _find_build_file("QUILLORAN_PROBE", "win_probe.exe")
        for path in (self.exe, self.probe_exe):
            if not os.path.exists(path):
                raise HarnessError("not built: " + path)
        self.display = Display()
        try:
            self.env = wine_environment()
            self.env["DISPLAY"] = self.display.name
            self.wine = self.env["QLN_WINE"]
            ensure_wine_prefix(self.env)
            self.kill_wineserver()  # nothing of an earlier run may own our windows
        except BaseException:
            self.display.close()
            raise

    def kill_wineserver(self):
        """Ends every Wine process of this prefix, and its server."""
        for flag in ("-k", "-w"):
            try:
                subprocess.run([wineserver(), flag], env=self.env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, timeout=30)
            except subprocess.TimeoutExpired:
                pass

    def close(self):
        try:
            self.kill_wineserver()
        finally:
            self.display.close()

    def xdotool(self, *args, check=True, timeout=15):
        result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise HarnessError("xdotool %s failed: %s" % (" ".join(args), result.stderr.decode()))
        return result.stdout.decode()

    def start_wine(self):
        """Brings the Wine server and its service processes up, if they are
        not running, from a process whose output goes nowhere: they outlive
        it and keep its standard handles open, which would leave a reader of
        its output waiting."""
        subprocess.run([self.wine, self.probe_exe], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def probe(self, *args, attempts=3):
        """Runs win_probe and returns the JSON objects it printed; a run that
        hangs is stopped and tried again."""
        for attempt in range(attempts):
            try:
                result = subprocess.run([self.wine, self.probe_exe, *args], env=self.env,
                                        capture_output=True, timeout=15)
            except subprocess.TimeoutExpired:
                continue
            return [json.loads(line)
                    for line in result.stdout.decode(errors="replace").splitlines()
                    if line.startswith("{")]
        raise HarnessError("win_probe %s hung %d times" % (" ".join(args), attempts))

    def windows(self):
        """Visible top-level windows as the Win32 API sees them (see win_probe.cpp)."""
        return self.probe()

    def resources(self):
        """The menu, accelerators and icon group compiled into the program."""
        found = self.probe("resources", unix_to_wine_path(self.exe))
        if not found:
            raise HarnessError("win_probe could not read the program's resources")
        return found[0]

    def drop_file(self, path):
        """Drops the file on the program's main window, as the shell does."""
        result = subprocess.run([self.wine, self.probe_exe, "drop", unix_to_wine_path(path)],
                                env=self.env, capture_output=True, timeout=30)
        if b"dropped" not in result.stdout:
            raise HarnessError("could not drop %s: %s" % (path, result.stderr.decode()))

    def cover_main_window(self):
        """Lays a red window over the program's client area for a second and
        takes it away, so that the program must paint the area anew."""
        result = subprocess.run([self.wine, self.probe_exe, "cover"], env=self.env,
                                capture_output=True, timeout=30)
        if b"covered" not in result.stdout:
            raise HarnessError("could not cover the window: " + result.stderr.decode())

    @contextlib.contextmanager
    def file_held_open(self, path):
        """Keeps `path` open without sharing inside the Wine session, so that
        nothing can replace or delete it while the block runs."""
        holder = subprocess.Popen([self.wine, self.probe_exe, "hold", unix_to_wine_path(path)],
                                  env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            ready, _, _ = select.select([holder.stdout], [], [], 60)
            if not ready or holder.stdout.readline().strip() != b"held":
                raise HarnessError("could not hold %s open" % path)
            yield
        finally:
            holder.stdin.close()
            try:
                holder.wait(20)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
            holder.stdout.close()

    def capture(self, x, y, width, height):
        """Screen pixels of a rectangle as rows of (r, g, b)."""
        data = subprocess.run(
            ["import", "-display", self.display.name, "-window", "root", "-crop",
             "%dx%d+%d+%d" % (width, height, x, y), "-depth", "8", "ppm:-"],
            capture_output=True, timeout=60, check=True).stdout
        return parse_ppm(data)

    def screenshot(self, path, x, y, width, height):
        """Writes a rectangle of the screen to an image file, for people to look at."""
        subprocess.run(["import", "-display", self.display.name, "-window", "root", "-crop",
                        "%dx%d+%d+%d" % (width, height, x, y), path],
                       capture_output=True, timeout=60, check=True)


def ppm_header(data):
    """Width, height and where the samples start, of an 8-bit binary PPM."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P6" or fields[3] != b"255":
        raise HarnessError("unexpected capture format %r" % fields)
    return int(fields[1]), int(fields[2]), pos + 1


def parse_ppm(data):
    width, height, start = ppm_header(data)
    pixels = data[start:]
    return [[tuple(pixels[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


class MessageBox:
    """A message box as the probe sees it: caption, text, buttons, and the
    screen rectangle of its icon."""

    def __init__(self, window):
        self.window = window
        self.caption = window["title"]
        statics = [c for c in window["children"] if c["class"].lower() == "static"]
        self.text = "\n".join(c["text"] for c in statics if c["text"])
        self.buttons = [c["text"] for c in window["children"]
                        if c["class"].lower() == "button" and c["visible"]]
        icons = [c for c in statics if c["style"] & 0xF == 3 and c["visible"]]  # SS_ICON
        self.icon_rect = icons[0]["rect"] if icons else None


class Program:
    """One run of quilloran.exe, with the given command-line arguments; its
    standard output and error go to files."""

    def __init__(self, session, workdir, args=()):
        self.session = session
        self.stdout_path = os.path.join(workdir, "stdout.txt")
        self.stderr_path = os.path.join(workdir, "stderr.txt")
        session.start_wine()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([session.wine, session.exe, *args], env=session.env,
                                            stdout=out, stderr=err, cwd=workdir,
                                            start_new_session=True)
        self.main = self.wait_window("Quilloran", "QUILLORAN", timeout=90)

    # Windows -----------------------------------------------------------

    def find_windows(self, title=None, cls=None):
        return [w for w in self.session.windows()
                if (title is None or w["title"] == title) and (cls is None or w["class"] == cls)]

    def wait_window(self, title, cls=None, timeout=20):
        found = wait_until(lambda: self.find_windows(title, cls), timeout,
                           "window %r (%s)" % (title, cls or "any class"), interval=0.3)
        return found[0]

    def wait_window_gone(self, title, cls=None, timeout=20):
        wait_until(lambda: not self.find_windows(title, cls), timeout,
                   "window %r to close" % title, interval=0.3)

    def refresh_main(self):
        self.main = self.wait_window("Quilloran", "QUILLORAN")
        return self.main

    def x_window(self, window):
        """The X window Wine made for a Win32 top-level window: same name,
        its client area's top-left inside it."""
        name = window["title"]
        ids = self.session.xdotool("search", "--onlyvisible", "--name",
                                   "^%s$" % re.escape(name), check=False).split()
        cx, cy = window["client"][:2]
        for xid in ids:
            geometry = self.session.xdotool("getwindowgeometry", "--shell", xid, check=False)
            values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
            if not values:
                continue
            x, y, w, h = (int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            if x <= cx < x + w and y <= cy < y + h:
                return xid
        raise HarnessError("no X window for %r" % name)

    def focus(self, window):
        xid = self.x_window(window)
        self.session.xdotool("windowfocus", "--sync", xid, check=False)
        time.sleep(0.2)

    def key(self, *keys, window=None):
        """Sends key strokes to `window` (default: the main window)."""
        self.focus(window or self.main)
        self.session.xdotool("key", "--delay", "60", *keys)

    def menu(self, *keys):
        """Opens the menu bar with Alt and walks it with the items' mnemonics."""
        self.key("alt+" + keys[0])
        time.sleep(0.4)
        self.session.xdotool("key", "--delay", "100", *keys[1:])

    # File dialogs ------------------------------------------------------

    def answer_file_dialog(self, title, path, replace=False, timeout=30):
        """Types a Unix path, as Wine sees it, into the dialog and confirms it;
        with `replace`, also answers Yes when asked to replace the file.
        Returns the dialog as it was first seen."""
        dialog = self.wait_window(title, timeout=timeout)
        time.sleep(0.5)
        self.focus(dialog)
        self.session.xdotool("key", "ctrl+a")
        self.session.xdotool("type", "--delay", "10", unix_to_wine_path(path))
        self.session.xdotool("key", "Return")
        if replace:
            question = wait_until(lambda: [w for w in self.find_windows(cls="#32770")
                                           if "replace" in MessageBox(w).text],
                                  timeout, "the question whether to replace the file")[0]
            self.key("Return", window=question)  # Yes is the default button
        self.wait_window_gone(title)
        return dialog

    def cancel_file_dialog(self, title, timeout=30):
        dialog = self.wait_window(title, timeout=timeout)
        time.sleep(0.5)
        self.key("Escape", window=dialog)
        self.wait_window_gone(title)

    def load(self, path):
        self.menu("f", "l")
        return self.answer_file_dialog("Open", path)

    def save(self, path, replace=False):
        self.menu("f", "s")
        return self.answer_file_dialog("Save As", path, replace)

    def decompress(self, path):
        self.menu("f", "d")
        return self.answer_file_dialog("Open", path)

    def compress(self, path, replace=False):
        self.menu("f", "c")
        return self.answer_file_dialog("Save As", path, replace)

    # Message boxes -----------------------------------------------------

    def wait_message_box(self, caption="Quilloran", timeout=60):
        """The first message box with this caption (the main window has
        another class), as a MessageBox."""
        return MessageBox(self.wait_window(caption, "#32770", timeout=timeout))

    def close_message_box(self, box):
        self.key("Return", window=box.window)
        wait_until(lambda: not [w for w in self.session.windows()
                                if w["hwnd"] == box.window["hwnd"]],
                   20, "the message box to close", interval=0.3)

    def dialogs(self):
        """Dialog-class windows now open (message boxes, file dialogs, About)."""
        return self.find_windows(cls="#32770")

    def icon_pixels(self, box):
        x, y, w, h = box.icon_rect
        return [p for row in self.session.capture(x, y, w, h) for p in row]

    # Pixels ------------------------------------------------------------

    def client_pixels(self, width=None, height=None):
        """The main window's client area (or its top-left width x height) as
        rows of (r, g, b)."""
        main = self.refresh_main()
        x, y, w, h = main["client"]
        return self.session.capture(x, y, width or w, height or h)

    def wait_client_equals(self, expected_rows, timeout=30):
        """Waits until the client area's top-left shows exactly these grey rows."""
        height, width = len(expected_rows), len(expected_rows[0])
        last = []

        def matches():
            shot = self.client_pixels()
            last[:] = [shot]
            if len(shot) < height or len(shot[0]) < width:
                return False
            return all(shot[y][x] == (v, v, v) for y, row in enumerate(expected_rows)
                       for x, v in enumerate(row))

        try:
            wait_until(matches, timeout, "the picture in the client area", interval=0.5)
        except HarnessError:
            shot = last[0] if last else []
            bad = [(x, y, shot[y][x], v) for y, row in enumerate(expected_rows[:len(shot)])
                   for x, v in enumerate(row[:len(shot[y])]) if shot[y][x] != (v, v, v)]
            raise HarnessError("client area %dx%d; %d pixels differ, first (x, y, shown, "
                               "expected): %s" % (len(shot[0]) if shot else 0, len(shot),
                                                  len(bad), bad[:5]))

    # End ---------------------------------------------------------------

    def wait_exit(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("the program did not end within %d s" % timeout)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode(errors="replace").replace("\r\n", "\n")

    def stop(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait(10)
            self.session.kill_wineserver()


class GuiTestCase(unittest.TestCase):
    """Gives each test a fresh program on the class's shared display and a
    scratch folder; everything is stopped however the test ends."""

    session = None

    @classmethod
    def setUpClass(cls):
        cls.session = Session()

    @classmethod
    def tearDownClass(cls):
        if cls.session is not None:
            cls.session.close()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="qln-gui-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.program = self.start_program()

    def start_program(self, *args):
        program = Program(self.session, self.workdir, args)
        self.addCleanup(program.stop)
        self.addCleanup(self.keep_screenshot)
        return program

    def keep_screenshot(self):
        """The screen as the test left it, in QUILLORAN_GUI_ARTIFACTS (if
        set), to see what a failing test saw."""
        folder = os.environ.get("QUILLORAN_GUI_ARTIFACTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            name = self.id().split(".", 1)[-1].replace(".", "-") + ".png"
            try:
                self.session.screenshot(os.path.join(folder, name), 0, 0, 1280, 1024)
            except (subprocess.SubprocessError, OSError):
                pass

    def path(self, name):
        return os.path.join(self.workdir, name)

    def write_png(self, name, picture):
        path = self.path(name)
        png_files.write_png(path, picture)
        return path

    def assert_warning(self, box, *words):
        """A warning of the program: caption "Quilloran", one OK button, a
        warning icon (yellow, unlike the red, blue and white of the other
        icons) and a text containing all the given words."""
        self.assertEqual("Quilloran", box.caption)
        self.assertEqual(["OK"], box.buttons)
        for word in words:
            self.assertIn(word.lower(), box.text.lower())
        self.assertIsNotNone(box.icon_rect, "the box shows no icon")
        yellow = [p for p in self.program.icon_pixels(box)
                  if p[0] > 180 and p[1] > 150 and p[2] < 110]
        self.assertTrue(yellow, "the icon is not the warning icon")

    def expect_warning(self, *words):
        """Waits for the program's warning box, checks it and closes it with OK."""
        box = self.program.wait_message_box()
        self.assert_warning(box, *words)
        self.program.close_message_box(box)
        return box

    def assert_fresh_dialog(self, dialog, filter_text):
        """A file dialog as every command opens it: no name remembered from an
        earlier command, and the first filter of its kind selected."""
        controls = {(c["class"].lower(), c["id"]): c["text"] for c in dialog["children"]}
        self.assertEqual("", controls.get(("edit", 1148)), "file name field")
        self.assertEqual(filter_text, controls.get(("combobox", 1136)), "file type")

    def assert_picture_held(self):
        """Save Image opens its dialog only while a picture is held (else it
        warns); the dialog is cancelled again."""
        self.program.menu("f", "s")
        shown = wait_until(lambda: [w for w in self.program.dialogs()
                                    if w["title"] in ("Save As", "Quilloran")],
                           30, "the save dialog or a warning")[0]
        if shown["title"] == "Quilloran":
            box = MessageBox(shown)
            self.program.close_message_box(box)
            self.fail("no picture is held; Save Image said: " + box.text)
        self.program.cancel_file_dialog("Save As")

    def assert_no_dialog(self, settle=2.0):
        time.sleep(settle)
        self.assertEqual([], [w["title"] for w in self.program.dialogs()])

    def expected_grey_rows(self, picture):
        """What the window shows for a picture: byte x of row y in grey, for
        the first width bytes of each row (sub-byte greys scaled to 0..255)."""
        rows = picture.stored_rows() if picture.bit_depth >= 8 else picture.samples
        if picture.bit_depth < 8 and picture.color_type == png_files.GREY:
            scale = 255 // ((1 << picture.bit_depth) - 1)
            rows = [[v * scale for v in row] for row in rows]
        return [list(row[:picture.width]) for row in rows]

    def load_and_show(self, name, picture):
        """Loads the picture through the dialog and waits until the client
        area shows it."""
        path = self.write_png(name, picture)
        self.program.load(path)
        self.program.wait_client_equals(self.expected_grey_rows(picture))
        return path
