# SPDX-License-Identifier: MIT
"""What the test scripts share: the folder of the shared test data, and the
tally of their checks (each failure printed, the first 30 of them, and the
count at the end)."""

import os
import sys
import time


def shared_folder():
    """TONAQ_SHARED_DIR when it holds the shared suites, else "" (with a
    note: the script checks the inputs it makes alone)."""
    shared = os.environ.get("TONAQ_SHARED_DIR", "")
    if os.path.isdir(os.path.join(shared, "testdata")):
        return shared
    print(f"note: shared test data not found at {shared!r}; "
          "checking the inputs made here only", file=sys.stderr)
    return ""


class Checker:
    def __init__(self):
        self.failures = 0
        self.checks = 0

    def expect(self, ok, what):
        self.checks += 1
        if not ok:
            self.failures += 1
            if self.failures <= 30:
                print("FAIL:", what, file=sys.stderr)

    def result(self, started):
        """Prints the tally and the time since `started` (time.monotonic())
        and gives the script's exit status."""
        print(f"{self.checks} checks, {self.failures} failed, "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)
        return 1 if self.failures else 0
