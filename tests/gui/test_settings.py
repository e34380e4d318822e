"""File > Compress with Settings: the dialog's values give the bytes qln
encode writes with the same options, a value qln refuses is refused on the
dialog in qln's words, the window keeps painting while the encode runs in
the background, and Cancel Work leaves the file that was there."""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import png_files  # noqa: E402
from harness import GuiTestCase, unix_to_wine_path, wait_until  # noqa: E402
from test_codec import STATISTICS, natural_picture, qln_tool  # noqa: E402

DIALOG = "Compress with Settings"
MESSAGE_ID = 1121
PROGRESS_CLASS = "msctls_progress32"
STATUS_BAR_CLASS = "msctls_statusbar32"

# The dialog's field of each qln option: the Alt key that moves to it.
FIELD_KEYS = {
    "--format": "alt+f", "--effort": "alt+e", "--min-depth": "alt+m", "--max-depth": "alt+x",
    "--tolerance": "alt+t", "--domain-step": "alt+d", "--step-type": "alt+s",
    "--domain-type": "alt+y", "--threads": "alt+h", "--only-positive": "alt+o",
    "--subclass-search": "alt+u", "--fullclass-search": "alt+l", "--target-size": "alt+z",
    "--target-ratio": "alt+r", "--target-psnr": "alt+p",
}
SWITCHES = ("--only-positive", "--subclass-search", "--fullclass-search")


class SettingsTest(GuiTestCase):

    def open_dialog(self):
        self.program.menu("f", "t")
        return self.program.wait_window(DIALOG, "#32770", timeout=30)

    def fill(self, dialog, options):
        """Defaults first, then each option typed into its field (a switch
        is ticked), as qln's command line gives them."""
        self.program.key("alt+a", window=dialog)
        time.sleep(0.3)
        index = 0
        while index < len(options):
            option = options[index]
            self.session.xdotool("key", FIELD_KEYS[option])
            time.sleep(0.2)
            if option in SWITCHES:
                index += 1
                continue
            self.session.xdotool("key", "ctrl+a")
            self.session.xdotool("type", "--delay", "20", "--", options[index + 1])
            index += 2

    def dialog_message(self):
        dialogs = self.program.find_windows(DIALOG, "#32770")
        if not dialogs:
            return None
        texts = [c["text"] for c in dialogs[0]["children"] if c["id"] == MESSAGE_ID]
        return texts[0] if texts else None

    def status_text(self):
        bars = [c for c in self.program.refresh_main()["children"]
                if c["class"].lower() == STATUS_BAR_CLASS]
        return bars[0]["text"] if bars else None

    def progress_visible(self):
        return any(c["class"].lower() == PROGRESS_CLASS and c["visible"]
                   for c in self.program.refresh_main()["children"])

    def compress_with(self, options, target, replace=False):
        dialog = self.open_dialog()
        self.fill(dialog, options)
        self.program.key("Return", window=dialog)
        self.program.wait_window_gone(DIALOG)
        self.program.answer_file_dialog("Save As", target, replace)

    def test_dialog_values_write_the_bytes_of_qln_encode_and_are_remembered(self):
        picture = natural_picture(96, 64)
        source = self.load_and_show("source.png", picture)
        cases = (
            ("format 1, deeper, tighter, positive scales",
             ["--max-depth", "7", "--tolerance", "4", "--only-positive"]),
            ("format 1, another grid and every class",
             ["--min-depth", "3", "--domain-type", "2", "--domain-step", "2",
              "--fullclass-search"]),
            ("format 2 at a PSNR target", ["--format", "2", "--effort", "3",
                                            "--target-psnr", "30"]),
        )
        for index, (name, options) in enumerate(cases):
            with self.subTest(name):
                written = self.path("window%d.qln" % index)
                self.compress_with(options, written)
                wait_until(lambda: (self.status_text() or "").startswith(
                    "96 x 64 | %d bytes" % os.path.getsize(written))
                    if os.path.exists(written) else False, 120, "the file and its figures")
                expected = self.path("qln%d.qln" % index)
                qln = subprocess.run([qln_tool(), "encode", source, expected, *options],
                                     capture_output=True, timeout=120, check=True)
                with open(written, "rb") as got, open(expected, "rb") as want:
                    self.assertEqual(want.read(), got.read())
                # Each warning qln gives comes in a box after the file is written.
                for line in qln.stderr.decode().splitlines():
                    warning = line.split(": warning for %s: " % source, 1)[-1]
                    box = self.program.wait_message_box()
                    self.assert_warning(box)
                    self.assertEqual(warning + ".\n\n" + unix_to_wine_path(written), box.text)
                    self.program.close_message_box(box)
                self.assertEqual([], [w["title"] for w in self.program.dialogs()])
                self.assertFalse(self.progress_visible(), "the progress bar stays after the work")
        statistics = STATISTICS.findall(self.program.stdout())
        self.assertEqual(len(cases), len(statistics), self.program.stdout())

        with self.subTest("the last values are shown again, in a new run of the program too"):
            self.program.stop()
            self.program = self.start_program()
            self.load_and_show("source.png", picture)
            dialog = self.open_dialog()
            fields = {c["id"]: c["text"] for c in dialog["children"]}
            self.assertEqual(("2", "3", "30", "", "6"),
                             (fields[1101], fields[1102], fields[1115], fields[1113],
                              fields[1104]))
            self.program.key("Escape", window=dialog)
            self.program.wait_window_gone(DIALOG)

    def test_a_value_qln_refuses_is_refused_on_the_dialog_and_nothing_is_written(self):
        picture = natural_picture(64, 48)
        source = self.load_and_show("source.png", picture)
        cases = (
            ["--max-depth", "20"],
            ["--min-depth", "6", "--max-depth", "5"],
            ["--format", "3"],
            ["--effort", "7"],
            ["--format", "2", "--tolerance", "3"],
            ["--target-ratio", "-2"],
            ["--target-size", "500", "--target-psnr", "30"],
        )
        for options in cases:
            with self.subTest(" ".join(options)):
                refused = subprocess.run([qln_tool(), "encode", source, self.path("cli.qln"),
                                          "--quiet", *options], capture_output=True, timeout=60)
                self.assertNotEqual(0, refused.returncode)
                # qln's reason, without its name, the file and the hint on its usage.
                reason = re.sub(r"^qln: (cannot encode \S+: )?|"
                                r" \(qln --help lists the commands and options\)$", "",
                                refused.stderr.decode().strip())
                dialog = self.open_dialog()
                self.fill(dialog, options)
                self.program.key("Return", window=dialog)
                shown = wait_until(self.dialog_message, 20, "the dialog's reason")
                self.assertEqual(reason, shown)
                # The dialog stays, and no file dialog follows.
                time.sleep(0.5)
                self.assertEqual([DIALOG], [w["title"] for w in self.program.dialogs()])
                self.program.key("Escape", window=dialog)
                self.program.wait_window_gone(DIALOG)
                self.assert_no_dialog(settle=0.5)
        self.assertEqual(["source.png"], sorted(n for n in os.listdir(self.workdir)
                                                if n != "stdout.txt" and n != "stderr.txt"))
        self.assertEqual("", self.program.stdout())

        with self.subTest("a target no setting meets: the work fails and the old file stays"):
            options = ["--target-size", "12"]
            refused = subprocess.run([qln_tool(), "encode", source, self.path("cli.qln"),
                                      "--quiet", *options], capture_output=True, timeout=60)
            self.assertNotEqual(0, refused.returncode)
            reason = re.sub(r"^qln: cannot encode \S+: ", "", refused.stderr.decode().strip())
            old = self.path("old.qln")
            with open(old, "wb") as f:
                f.write(b"the file that was there before")
            self.compress_with(options, old, replace=True)
            box = self.program.wait_message_box()
            self.assert_warning(box)
            self.assertEqual("The picture was not compressed; nothing was written.\n\n%s\n%s"
                             % (unix_to_wine_path(old), reason), box.text)
            self.program.close_message_box(box)
            self.assertEqual("Not compressed: " + reason, self.status_text())
            with open(old, "rb") as f:
                self.assertEqual(b"the file that was there before", f.read())
            self.assertEqual(["old.qln", "source.png"],
                             sorted(n for n in os.listdir(self.workdir)
                                    if n not in ("stdout.txt", "stderr.txt")))

    def test_the_window_paints_while_a_dense_encode_runs_and_cancel_keeps_the_old_file(self):
        picture = natural_picture(1024, 768)
        self.load_and_show("source.png", picture)
        rows = self.expected_grey_rows(picture)
        # Minutes of search on one thread: it is always cancelled.
        dense = ["--max-depth", "9", "--tolerance", "0", "--fullclass-search",
                 "--subclass-search", "--domain-type", "1", "--threads", "1"]
        old = self.path("old.qln")
        with open(old, "wb") as f:
            f.write(b"the file that was there before")

        self.compress_with(dense, old, replace=True)
        wait_until(lambda: self.progress_visible(), 30, "the progress bar")
        # A window laid over the picture and taken away: while the search
        # runs, the program paints the picture again.
        self.program.wait_client_equals(rows, timeout=30)
        self.session.cover_main_window()
        self.program.wait_client_equals(rows, timeout=30)
        self.assertTrue(self.status_text().startswith("Compressing"), self.status_text())
        self.assertTrue(self.progress_visible(), "the encode ended before the checks")
        folder = os.environ.get("QUILLORAN_GUI_ARTIFACTS")
        if folder:
            os.makedirs(folder, exist_ok=True)
            x, y, w, h = self.program.refresh_main()["window"]
            self.session.screenshot(os.path.join(folder, "settings-painting-while-working.png"),
                                    x, y, w, h)

        with self.subTest("Escape asks first; No keeps the work"):
            self.program.key("Escape")
            box = self.program.wait_message_box()
            self.assertIn("Stop it and exit?", box.text)
            self.assertEqual(["&Yes", "&No"], box.buttons)
            self.program.key("n", window=box.window)
            self.program.wait_window_gone("Quilloran", "#32770")
            self.assertIsNone(self.program.process.poll())
            self.assertTrue(self.progress_visible())

        with self.subTest("a file dropped meanwhile waits: the picture being compressed stays"):
            self.session.drop_file(self.write_png("dropped.png", natural_picture(64, 48)))
            time.sleep(1.0)
            self.program.wait_client_equals(rows, timeout=30)
            self.assertTrue(self.status_text().startswith("Compressing"), self.status_text())
            os.remove(self.path("dropped.png"))

        with self.subTest("File > Cancel Work leaves the old file"):
            self.program.menu("f", "n")
            wait_until(lambda: self.status_text() == "Cancelled: nothing was written", 20,
                       "the status bar to say the work was cancelled")
            self.assertFalse(self.progress_visible())
            with open(old, "rb") as f:
                self.assertEqual(b"the file that was there before", f.read())
            self.assertEqual(["old.qln", "source.png"],
                             sorted(n for n in os.listdir(self.workdir)
                                    if n not in ("stdout.txt", "stderr.txt")))

        with self.subTest("a new run, then Escape and Yes: the program ends, the file stays"):
            self.compress_with(dense, old, replace=True)
            wait_until(lambda: self.progress_visible(), 30, "the progress bar")
            self.program.key("Escape")
            box = self.program.wait_message_box()
            self.program.key("y", window=box.window)
            self.assertEqual(0, self.program.wait_exit(30))
            with open(old, "rb") as f:
                self.assertEqual(b"the file that was there before", f.read())
            self.assertEqual(["old.qln", "source.png"],
                             sorted(n for n in os.listdir(self.workdir)
                                    if n not in ("stdout.txt", "stderr.txt")))


if __name__ == "__main__":
    unittest.main()
