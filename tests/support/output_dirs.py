"""OutputDirTest: a test case whose every test writes into its own empty directory."""
import os
import tempfile
import unittest


class OutputDirTest(unittest.TestCase):
    """Each test gets `self.out`, a new empty directory inside `work_dir`,
    which the test module sets once it has made its shared inputs."""

    work_dir = None

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="out-", dir=OutputDirTest.work_dir)

    def assertNothingWritten(self):
        self.assertEqual(os.listdir(self.out), [], "a file was left behind")
