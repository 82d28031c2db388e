#!/usr/bin/env python3
"""The pass counter on samples of what the agent writes. That the mark is
what the agent really emits is checked by tests/e2e/pass_count_test.cpp."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import passes  # noqa: E402


def doc(metric, labels):
    return ('{"fields":{},"hostname":"web-1","labels":%s,"metric":"%s",'
            '"timestamp":"2026-12-16T05:00:00.25+01:00","value":8.2e+09}' % (labels, metric))


VIRTUAL = doc("memory.total", '{"type":"virtual"}')
SWAP = doc("memory.total", '{"type":"swap"}')
USED = doc("memory.used", '{"type":"virtual"}')
NO_LABELS = doc("memory.total", "null")
TAG = "zavel-monitor-metrics"


class CountStdout(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("the mark", VIRTUAL, 1),
            ("pretty-printed documents are not whole lines", '{\n  "fields": {},', 0),
            ("swap total", SWAP, 0),
            ("another metric with the same labels", USED, 0),
            ("no labels", NO_LABELS, 0),
            ("cut short by the stop", VIRTUAL[:-12], 0),
            ("a console log line quoting it",
             "2026/12/16 05:00:00 [ERROR] Failed to send metric to Logstash: " + VIRTUAL, 0),
        ]
        for name, line, want in cases:
            with self.subTest(name):
                self.assertEqual(passes.count_stdout([line + "\n"]), want)

    def test_one_per_pass(self):
        one_pass = [doc("cpu.usage", "null"), VIRTUAL, USED, SWAP, "2026/12/16 05:00:01 [DEBUG] Metrics sent"]
        self.assertEqual(passes.count_stdout([l + "\n" for l in one_pass * 3]), 3)


class CountSyslog(unittest.TestCase):
    def test_lines(self):
        cases = [
            ("as the daemon stores it", TAG + "[42]: " + VIRTUAL, 1),
            ("without the space", TAG + "[42]:" + VIRTUAL, 1),
            ("on the wire", "<30>Dec 16 05:00:00 " + TAG + "[42]: " + VIRTUAL + "\n", 1),
            ("swap total", TAG + "[42]: " + SWAP, 0),
            ("the agent's own log line quoting it",
             "zavel-monitor[42]: Failed to write metric to syslog: " + VIRTUAL, 0),
            ("a longer tag", TAG + "-old[42]: " + VIRTUAL, 0),
            ("cut short", TAG + "[42]: " + VIRTUAL[:-1], 0),
        ]
        for name, line, want in cases:
            with self.subTest(name):
                self.assertEqual(passes.count_syslog([line], TAG), want)


class PeerDocuments(unittest.TestCase):
    def test_decoded(self):
        self.assertTrue(passes.is_pass_document({"metric": "memory.total", "labels": {"type": "virtual"}}))
        for d in ({"metric": "memory.total", "labels": {"type": "swap"}}, {"metric": "memory.total"},
                  {"metric": "memory.total", "labels": None}, [], None):
            with self.subTest(repr(d)):
                self.assertFalse(passes.is_pass_document(d))


class CommandLine(unittest.TestCase):
    def run_cli(self, *args):
        return subprocess.run([sys.executable, passes.__file__, *args], capture_output=True, text=True)

    def test_counts_a_file(self):
        with tempfile.TemporaryDirectory() as d:
            out, log = os.path.join(d, "stdout.out"), os.path.join(d, "syslog.out")
            with open(out, "w") as f:
                f.write("\n".join([VIRTUAL, SWAP, VIRTUAL, "2026/12/16 [INFO] x"]) + "\n")
            with open(log, "w") as f:
                f.write("\n".join(TAG + "[7]: " + l for l in (VIRTUAL, USED, VIRTUAL, VIRTUAL)) + "\n")
            r = self.run_cli("stdout", out)
            self.assertEqual((r.returncode, r.stdout), (0, "2\n"), r.stderr)
            r = self.run_cli("syslog", TAG, log)
            self.assertEqual((r.returncode, r.stdout), (0, "3\n"), r.stderr)

    def test_usage(self):
        r = self.run_cli("stderr")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage:", r.stderr)


if __name__ == "__main__":
    unittest.main()
