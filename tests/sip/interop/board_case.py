"""A test case with a board of SIP lines and its callers: the board and the
callers stopped after each test, and their folder (the callers' logs) kept
only when the test failed."""
import shutil
import tempfile
import unittest

import outcome


class BoardCase(unittest.TestCase):
    folder_prefix = "sip-test-"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix=self.folder_prefix)
        self.callers = []
        self.board = None

    def tearDown(self):
        if self.board:
            self.board.stop()
        for caller in self.callers:
            caller.stop()
        if not outcome.failed(self):
            for caller in self.callers:
                caller.discard()
            shutil.rmtree(self.folder, ignore_errors=True)
