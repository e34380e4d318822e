"""How qln treats the files it is given: devices, links, read-only files, an
output that is an input, a full disk, missing folders, directories, pictures
of another kind. Each case checks the exit status, the one line on standard
error and the state of every file in its folder afterwards.

Run with QLN set to the qln executable."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from png_files import write_rows  # noqa: E402

QLN = os.environ.get("QLN", "")
WORK = None
NOBODY = 65534


def picture(width, height):
    return [[(x * 5 + y * 3 + (x * y) % 17) % 256 for x in range(width)] for y in range(height)]


def run_qln(args, cwd, user=None):
    command = [QLN, *args]
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + command
    done = subprocess.run(command, capture_output=True, cwd=cwd, timeout=120)
    return done.returncode, done.stdout, done.stderr.decode()


def entry_state(path):
    """What a folder entry is: its kind, permission bits and contents (or link target)."""
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(info.st_mode):
        return ("dir", stat.S_IMODE(info.st_mode), tuple(sorted(os.listdir(path))))
    if stat.S_ISCHR(info.st_mode):
        return ("char", info.st_rdev)
    with open(path, "rb") as f:
        return ("file", stat.S_IMODE(info.st_mode), f.read())


def folder_state(folder):
    return {name: entry_state(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


def setUpModule():
    global WORK
    if not QLN or not os.access(QLN, os.X_OK):
        raise RuntimeError("set QLN to the qln executable")
    WORK = tempfile.mkdtemp(prefix="qln-files-")
    os.chmod(WORK, 0o755)
    write_rows(os.path.join(WORK, "picture.png"), picture(64, 64))
    for name, args in (("picture.qln", ["encode", "picture.png", "picture.qln"]),
                       ("decoded.png", ["decode", "picture.qln", "decoded.png"])):
        rc, _, err = run_qln(args, WORK)
        if rc != 0:
            raise RuntimeError("cannot make %s: %s" % (name, err))


def tearDownModule():
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def work_bytes(name):
    with open(os.path.join(WORK, name), "rb") as f:
        return f.read()


class FileCasesTest(unittest.TestCase):
    """Each case gets a folder of its own with copies of the inputs."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=WORK)
        os.chmod(self.dir, 0o777)  # also writable for the unprivileged cases
        for name in ("picture.png", "picture.qln"):
            shutil.copy(os.path.join(WORK, name), os.path.join(self.dir, name))
            os.chmod(os.path.join(self.dir, name), 0o644)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def run_case(self, args, status, message, changes, user=None):
        """Runs qln in the case's folder. `changes` maps each entry expected to
        differ afterwards to its new state (None: absent); every other entry,
        and nothing else, must be there exactly as before."""
        before = folder_state(self.dir)
        rc, stdout, stderr = run_qln(args, self.dir, user)
        self.assertEqual((rc, stderr), (status, message + "\n" if message else ""))
        if status != 0:
            self.assertNotIn(b"pixels written", stdout)
        expected = dict(before)
        for name, state in changes.items():
            if state is None:
                expected.pop(name, None)
            else:
                expected[name] = state
        after = folder_state(self.dir)
        self.assertEqual(sorted(after), sorted(expected), "entries in the folder afterwards")
        for name in expected:
            self.assertEqual(after[name], expected[name], name)
        return stdout

    def test_outputs_of_every_kind(self):
        decoded = work_bytes("decoded.png")
        encoded = work_bytes("picture.qln")
        new_mode = 0o666 & ~current_umask()
        # (case, set-up, arguments, exit status, line on standard error, changes)
        cases = [
            ("new file", None, ["decode", "picture.qln", "out.png"], 0, "",
             {"out.png": ("file", new_mode, decoded)}),
            ("existing file: replaced whole, permission bits kept",
             lambda: self.write("out.png", b"old contents " * 1000, 0o640),
             ["decode", "picture.qln", "out.png"], 0, "",
             {"out.png": ("file", 0o640, decoded)}),
            ("symbolic link: its target replaced, the link kept",
             lambda: (self.write("target.png", b"old", 0o600), os.symlink("target.png",
                                                                          self.link("out.png"))),
             ["decode", "picture.qln", "out.png"], 0, "",
             {"target.png": ("file", 0o600, decoded)}),
            ("dangling symbolic link: its target created",
             lambda: os.symlink("made.qln", self.link("out.qln")),
             ["encode", "--quiet", "picture.png", "out.qln"], 0, "",
             {"made.qln": ("file", new_mode, encoded)}),
            ("directory as output", lambda: os.mkdir(self.link("folder")),
             ["decode", "picture.qln", "folder"], 2, "qln: cannot write folder: Is a directory", {}),
            ("missing folder", None, ["decode", "picture.qln", "missing/out.png"], 2,
             "qln: cannot write missing/out.png: No such file or directory", {}),
            ("same file as the input", None, ["encode", "picture.png", "picture.png"], 2,
             "qln: cannot write picture.png: it is the same file as the input", {}),
            ("same file under another name (a hard link)",
             lambda: os.link(self.link("picture.png"), self.link("alias.png")),
             ["encode", "picture.png", "alias.png"], 2,
             "qln: cannot write alias.png: it is the same file as the input", {}),
            ("the base picture as the output",
             lambda: shutil.copy(self.link("picture.png"), self.link("base.png")),
             ["decode", "picture.qln", "base.png", "--into", "base.png"], 2,
             "qln: cannot write base.png: it is the same file as the input", {}),
        ]
        for case, set_up, args, status, message, changes in cases:
            with self.subTest(case):
                self.tearDown()
                self.setUp()
                if set_up:
                    set_up()
                self.run_case(args, status, message, changes)

    def link(self, name):
        return os.path.join(self.dir, name)

    def test_a_device_is_written_into_and_never_replaced(self):
        device = self.link("device")
        try:
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # the null device
        except OSError as error:
            self.skipTest("cannot make a device node here: %s" % error)
        for args in (["decode", "--quiet", "picture.qln", "device"],
                     ["encode", "--quiet", "picture.png", "device"]):
            with self.subTest(" ".join(args[:1])):
                self.run_case(args, 0, "", {})
        # A device that refuses the bytes: the write fails with its reason.
        if os.path.exists("/dev/full"):
            rc, _, stderr = run_qln(["decode", "-q", "picture.qln", "/dev/full"], self.dir)
            self.assertEqual((rc, stderr),
                             (2, "qln: cannot write /dev/full: No space left on device\n"))
            self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    def test_a_read_only_file_is_refused_for_a_user_who_cannot_write_it(self):
        self.write("old.png", b"old", 0o444)
        if os.geteuid() == 0:
            # access(W_OK) lets the superuser write any file: replaced, still read-only.
            self.run_case(["decode", "picture.qln", "old.png"], 0, "",
                          {"old.png": ("file", 0o444, work_bytes("decoded.png"))})
            self.write("old.png", b"old", 0o444)
            if shutil.which("setpriv") is None:
                self.skipTest("no setpriv to run qln as an unprivileged user")
            user = NOBODY
        else:
            user = None
        for args in (["decode", "picture.qln", "old.png"], ["encode", "picture.png", "old.png"]):
            with self.subTest(args[0]):
                self.run_case(args, 2, "qln: cannot write old.png: Permission denied", {},
                              user=user)

    def test_inputs_that_are_not_what_the_command_reads(self):
        os.mkdir(self.link("folder"))
        self.write("short.qln", b"\x26\x80\x01")
        # (arguments, line on standard error); no output may appear.
        cases = [
            (["decode", "missing.qln", "out.png"],
             "qln: cannot read missing.qln: No such file or directory"),
            (["encode", "missing.png", "out.qln"],
             "qln: cannot read missing.png: No such file or directory"),
            (["decode", "folder", "out.png"], "qln: cannot read folder: Is a directory"),
            (["encode", "folder", "out.qln"], "qln: cannot read folder: Is a directory"),
            (["info", "folder"], "qln: cannot read folder: Is a directory"),
            (["decode", "picture.png", "out.png"],
             "qln: cannot decode picture.png: not a .qln file: it is a PNG picture"),
            (["info", "picture.png"],
             "qln: cannot read the header of picture.png: not a .qln file: it is a PNG picture"),
            (["info", "short.qln"],
             "qln: cannot read the header of short.qln: not a valid compressed picture: it ends "
             "inside its header after 3 bytes"),
            (["decode", "picture.qln", "out.png", "--into", "picture.qln"],
             "qln: cannot read picture.qln: the file is not a PNG picture or is damaged "
             "(Not a PNG file)"),
        ]
        for args, message in cases:
            with self.subTest(" ".join(args)):
                stdout = self.run_case(args, 2, message, {})
                self.assertEqual(stdout, b"", "nothing on standard output")


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class FullDiskTest(unittest.TestCase):
    """A small file system filled up: the write fails with the system's
    reason and the file that was there stays as it was."""

    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="full-", dir=WORK)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", self.mount],
                              capture_output=True, text=True)
        if done.returncode != 0:
            os.rmdir(self.mount)
            self.skipTest("cannot mount a small file system: " + done.stderr.strip())

    def tearDown(self):
        subprocess.run(["umount", self.mount], capture_output=True)
        shutil.rmtree(self.mount, ignore_errors=True)

    def fill(self):
        with open(os.path.join(self.mount, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass

    def test_existing_outputs_survive_a_full_disk(self):
        source = os.path.join(WORK, "large.png")
        write_rows(source, picture(256, 256))
        qln = os.path.join(WORK, "picture.qln")
        cases = [("encode", ["encode", source, "old.qln"], "old.qln"),
                 ("decode", ["decode", qln, "old.png"], "old.png")]
        for name, args, target in cases:
            with self.subTest(name):
                path = os.path.join(self.mount, target)
                with open(path, "wb") as f:
                    f.write(b"the old file " * 100)
                os.chmod(path, 0o640)
                self.fill()
                before = folder_state(self.mount)
                rc, stdout, stderr = run_qln(args, self.mount)
                self.assertEqual((rc, stderr),
                                 (2, "qln: cannot write %s: No space left on device\n" % target))
                self.assertNotIn(b"Compression =", stdout)
                self.assertEqual(folder_state(self.mount), before)
                os.remove(os.path.join(self.mount, "filler"))
                os.remove(path)


if __name__ == "__main__":
    unittest.main()
