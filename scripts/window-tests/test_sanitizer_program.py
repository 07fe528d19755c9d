"""The sanitizer build's program (build/asan/app/castwell-test, with ASan and UBSan) in the real window, started
once: its page comes up and its commands answer, and the sanitizers report nothing meanwhile. The window stage
(scripts/test-stages/40-window.sh) names the program in CASTWELL_SANITIZER_PROGRAM, after scripts/test has built
it; without that variable (the window tests run by hand) the test is skipped."""

import os
import unittest

from webdriver import ARTIFACTS, separate_harness

SANITIZER_PROGRAM = os.environ.get("CASTWELL_SANITIZER_PROGRAM")
# The first words of what the sanitizers and the C library's allocator write when they stop a program.
REPORTS = ("ERROR: AddressSanitizer", "runtime error:", "munmap_chunk()", "free(): invalid")
LOG_NAME = "sanitizer-driver.log"


class SanitizerProgram(unittest.TestCase):
    def test_the_sanitizer_builds_program_opens_its_page_and_answers(self):
        if not SANITIZER_PROGRAM:
            self.skipTest("CASTWELL_SANITIZER_PROGRAM names no program (the window stage of scripts/test sets it)")
        try:
            separate = separate_harness(SANITIZER_PROGRAM, [], log_name=LOG_NAME)
        except Exception as error:
            # The harness has stopped and kept the program's output beside the screenshots.
            with open(os.path.join(ARTIFACTS, LOG_NAME), encoding="utf-8", errors="replace") as log:
                self.fail(f"the program's window did not open ({error}); its output:\n{log.read()[-4000:]}")
        try:
            s = separate.session
            s.wait_for("return document.querySelector('#app .app-shell') !== null", timeout=120)
            health = s.invoke("health")
            workspace = s.invoke("workspace_state")
            output = separate.output()
        finally:
            separate.stop()
        self.assertEqual(health, {"ok": "ok"})
        self.assertIn("state_path", workspace.get("ok", {}), workspace)
        for report in REPORTS:
            self.assertNotIn(report, output)


if __name__ == "__main__":
    unittest.main()
