#!/usr/bin/env python3
"""Counts the agent's collection passes in what it delivered.

Every pass with the memory collector on writes exactly one document that is
taken as the pass's mark (PASS_METRIC with PASS_LABELS); counting those
counts passes. scripts/soak, scripts/soak_peers.py and scripts/memcheck count
through this file only, and tests/e2e/pass_count_test.cpp runs the agent and
checks that what it writes is counted here, so renaming the metric breaks a
test instead of making those scripts report 0 passes.

Command line (prints the count):
  passes.py stdout FILE        documents of the stdout output (compact layout)
  passes.py syslog TAG FILE    messages under the metrics tag, as the daemon
                               stores them ("TAG[PID]: DOC") or on the wire
"""
import json
import re
import sys

# The virtual-memory total: one a pass (swap has a memory.total of its own).
PASS_METRIC = "memory.total"
PASS_LABELS = {"type": "virtual"}


def is_pass_document(doc):
    """True for the one document of a pass that marks it."""
    if not isinstance(doc, dict) or doc.get("metric") != PASS_METRIC:
        return False
    labels = doc.get("labels")
    return isinstance(labels, dict) and all(labels.get(k) == v for k, v in PASS_LABELS.items())


def _is_pass_text(text):
    if PASS_METRIC not in text:  # most documents: no need to decode them
        return False
    try:
        return is_pass_document(json.loads(text))
    except ValueError:  # cut short (the pass in flight at a stop) or not JSON
        return False


def count_stdout(lines):
    """Pass marks among the stdout output's lines. A document is a whole line;
    console log lines (which may quote one) start with their time stamp."""
    return sum(1 for line in lines if line.startswith("{") and _is_pass_text(line))


def count_syslog(lines, tag):
    """Pass marks among syslog messages under the metrics tag. The agent's own
    log lines have another tag and are never counted, even when they quote a
    document."""
    message = re.compile(r"(?:^|[ >])" + re.escape(tag) + r"\[\d+\]:\s?(\{.*)$")
    n = 0
    for line in lines:
        m = message.search(line.rstrip("\n"))
        if m and _is_pass_text(m.group(1)):
            n += 1
    return n


def main(argv):
    if len(argv) == 3 and argv[1] == "stdout":
        kind, tag, path = "stdout", None, argv[2]
    elif len(argv) == 4 and argv[1] == "syslog":
        kind, tag, path = "syslog", argv[2], argv[3]
    else:
        sys.stderr.write("usage: passes.py stdout FILE | passes.py syslog TAG FILE\n")
        return 2
    with open(path, encoding="utf-8", errors="replace") as f:
        print(count_stdout(f) if kind == "stdout" else count_syslog(f, tag))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
