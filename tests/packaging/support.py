"""Shared by the packaging tests: where the tree and the work folder are, and running
commands with their output kept for the failure message."""
import json
import os
import subprocess

SOURCE = os.environ.get("KELVANE_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.environ.get("KELVANE_PACKAGING_WORK") or os.path.join(SOURCE, "build", "packaging-work")
os.makedirs(WORK, exist_ok=True)


def run(cmd, binary=False, env=None, timeout=1500):
    """Runs cmd and returns its standard output; fails with both outputs when it fails."""
    out = subprocess.run(cmd, capture_output=True, env=env, timeout=timeout)
    if out.returncode != 0:
        raise AssertionError("%s exited with %d\n--- stdout\n%s\n--- stderr\n%s" % (
            " ".join(cmd), out.returncode, out.stdout.decode(errors="replace")[-8000:],
            out.stderr.decode(errors="replace")[-8000:]))
    return out.stdout if binary else out.stdout.decode()


def source_version():
    with open(os.path.join(SOURCE, "kelvane.json")) as f:
        return json.load(f)["version"]


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()
