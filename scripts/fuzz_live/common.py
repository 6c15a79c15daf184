"""What every part of the live fuzzer shares: where it runs from, the run's
token and the sanitizers' options."""

import os
import re


# The checkout, and the entry point the panes' programs are started from.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SELF = os.path.join(ROOT, "scripts", "fuzz-live")
TOKEN_NAME = "TALVENRIK_FUZZ_LIVE_RUN"
SANITIZER_OPTIONS = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1:strict_string_checks=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}
# Farewell codes a client that sends only valid frames never earns:
# "malformed" and "over the size limit".
UNEARNED_FAREWELLS = {2, 3}
SANITIZER_LINE = re.compile(r"runtime error:|ERROR: (Address|Leak|UndefinedBehavior)Sanitizer|"
                            r"SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer")


def note(text):
    print("fuzz-live: " + text, flush=True)


def read_text(path):
    try:
        with open(path, errors="replace") as source:
            return source.read()
    except OSError:
        return ""
