"""A self-updating release from end to end: scripts/release.sh builds version N and, from a
copy of the tree that carries N+1, version N+1, both with a throwaway public key and an
update endpoint on a local HTTPS server that serves the N+1 release. The installed bundle
of version N, started on a private X server and session bus, finds N+1 at start, downloads
and verifies it, swaps it in and relaunches into it; N+1's own check then finds nothing
newer."""
import base64
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tarfile
import threading
import time
import unittest

from support import SOURCE, WORK, read, run, source_version

sys.path.insert(0, os.path.join(SOURCE, "tests", "shell"))
import harness  # noqa: E402  (the shell tests' private desktop)

ARCH = {"x86_64": "x86_64", "amd64": "x86_64", "aarch64": "aarch64"}.get(os.uname().machine,
                                                                           os.uname().machine)
PLATFORM = "linux-" + ARCH


def next_patch(version):
    major, minor, patch = re.match(r"^(\d+)\.(\d+)\.(\d+)", version).groups()
    return f"{major}.{minor}.{int(patch) + 1}"


def make_ca(folder):
    """A test authority and a certificate for 127.0.0.1 signed by it; returns the files
    (authority certificate, server certificate, server key)."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
         "-subj", "/CN=kelvane packaging test authority",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"])
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key,
         "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext])
    return ca_pem, pem, key


def registration(desktop, timeout):
    """The bus name of the next process that registers a tray item."""
    line = harness._read_line(desktop.watcher.stdout, timeout)
    parts = line.split()
    assert parts[0] == "REGISTERED" and len(parts) == 3, line
    return parts[2]


class Site:
    """An HTTPS server on 127.0.0.1 serving one folder and recording every request path."""

    def __init__(self, folder, cert, key):
        self.paths = []
        lock = threading.Lock()
        site = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def do_GET(self):
                with lock:
                    site.paths.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = "https://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def count(self, suffix):
        return sum(1 for p in list(self.paths) if p.endswith(suffix))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ReleaseUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = os.path.join(WORK, "release-test")
        shutil.rmtree(cls.tmp, ignore_errors=True)
        os.makedirs(cls.tmp)
        cls.old_version = source_version()
        cls.new_version = next_patch(cls.old_version)

        keys = os.path.join(cls.tmp, "keys")
        os.makedirs(keys)
        for name in ("release", "other"):
            run(["minisign", "-G", "-W", "-p", os.path.join(keys, name + ".pub"),
                 "-s", os.path.join(keys, name + ".key")])
        cls.pub = os.path.join(keys, "release.pub")
        cls.other_pub = os.path.join(keys, "other.pub")

        cls.ca, cert, key = make_ca(os.path.join(cls.tmp, "tls"))
        cls.site_dir = os.path.join(cls.tmp, "site")
        os.makedirs(cls.site_dir)
        cls.site = Site(cls.site_dir, cert, key)

        release = ["bash", os.path.join(SOURCE, "scripts", "release.sh"),
                   "--key", os.path.join(keys, "release.key"), "--pubkey", cls.pub,
                   "--base-url", cls.site.url + "/", "--build-dir", os.path.join(WORK, "build")]
        # Version N, as committed: the bundle that gets installed.
        cls.old_dir = os.path.join(cls.tmp, "release-old")
        run(release + ["--out", cls.old_dir])
        # Version N+1, served by the site.
        run(release + ["--out", cls.site_dir, "--version", cls.new_version,
                       "--notes", "the next one"])
        cls.package = os.path.join(cls.site_dir,
                                   f"kelvane-{cls.new_version}-{PLATFORM}.tar.gz")
        with open(os.path.join(cls.site_dir, "latest.json")) as f:
            cls.manifest = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def test_manifest_announces_the_signed_package(self):
        m = self.manifest
        self.assertEqual(m["version"], self.new_version)
        self.assertEqual(m["notes"], "the next one")
        self.assertRegex(m["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(list(m["platforms"]), [PLATFORM])
        entry = m["platforms"][PLATFORM]
        self.assertEqual(entry["url"], f"{self.site.url}/kelvane-{self.new_version}-{PLATFORM}"
                                       ".tar.gz")
        with open(self.package + ".minisig", "rb") as f:
            self.assertEqual(base64.b64decode(entry["signature"], validate=True), f.read())
        # One top-level folder holding the application prefix.
        with tarfile.open(self.package) as t:
            names = t.getnames()
        self.assertEqual({n.split("/")[0] for n in names}, {"kelvane"})
        for member in ("kelvane/bin/kelvane", "kelvane/bin/kelvane-cli",
                       "kelvane/share/applications/com.tallowmere.kelvane.desktop"):
            self.assertIn(member, names)

    def verify(self, pubkey_file):
        cli = os.path.join(self.tmp, "cli")
        shutil.rmtree(cli, ignore_errors=True)
        with tarfile.open(os.path.join(self.old_dir,
                                       f"kelvane-{self.old_version}-{PLATFORM}.tar.gz")) as t:
            t.extractall(cli)
        sig = os.path.join(self.tmp, "sig.txt")
        key = os.path.join(self.tmp, "key.txt")
        with open(sig, "w") as f:
            f.write(self.manifest["platforms"][PLATFORM]["signature"])
        with open(pubkey_file, "rb") as f, open(key, "w") as out:
            out.write(base64.b64encode(f.read()).decode())
        return subprocess.run([os.path.join(cli, "kelvane", "bin", "kelvane-cli"),
                               "verify-package", self.package, "--signature", sig,
                               "--pubkey", key], capture_output=True, text=True)

    def test_verify_package_accepts_the_release_and_refuses_another_key(self):
        good = self.verify(self.pub)
        self.assertEqual(good.returncode, 0, good.stderr)
        other = self.verify(self.other_pub)
        self.assertEqual(other.returncode, 1, other.stderr)
        self.assertTrue(other.stderr.strip())

    def test_installed_bundle_updates_itself_and_relaunches(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root for a private mount namespace (the test authority "
                          "stands in for the system's trusted certificates there)")
        opt = os.path.join(self.tmp, "opt")
        shutil.rmtree(opt, ignore_errors=True)
        os.makedirs(opt)
        with tarfile.open(os.path.join(self.old_dir,
                                       f"kelvane-{self.old_version}-{PLATFORM}.tar.gz")) as t:
            t.extractall(opt)
        prefix = os.path.join(opt, "kelvane")
        program = os.path.join(prefix, "bin", "kelvane")
        staging = os.path.join(self.tmp, "tmp")  # on the same file system as the prefix
        os.makedirs(staging, exist_ok=True)
        expected = os.path.join(self.tmp, "expected")
        with tarfile.open(self.package) as t:
            t.extractall(expected)
        with open(os.path.join(expected, "kelvane", "bin", "kelvane"), "rb") as f:
            new_binary = f.read()

        desktop = harness.Desktop()
        new_pid = None
        try:
            desktop.start_watcher()
            home = harness.Home(desktop)
            env = desktop.env(home.path)
            for k in ("KELVANE_TEST_HOOK", "KELVANE_TEST_UPDATE_ENDPOINT"):
                env.pop(k, None)
            env["TMPDIR"] = staging
            # Inside its own mount namespace the application trusts only the test authority:
            # it stands in for the system's certificate bundle.
            cmd = ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                   'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"',
                   "sh", self.ca, program]
            stderr_path = os.path.join(home.path, "stderr.txt")
            with open(stderr_path, "wb") as stderr:
                old = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=stderr,
                                       start_new_session=True)
            desktop.procs.append(old)
            registration(desktop, 60)
            # The start-up check finds N+1, installs it and hands over to a new process.
            new_sender = registration(desktop, 240)
            self.assertEqual(old.wait(60), 0, read(stderr_path))
            new_pid = int(desktop.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
                          .GetConnectionUnixProcessID(new_sender,
                                                      dbus_interface="org.freedesktop.DBus"))
            self.assertNotEqual(new_pid, old.pid)
            self.assertEqual(os.readlink(f"/proc/{new_pid}/exe"), program)
            with open(program, "rb") as f:
                self.assertTrue(f.read() == new_binary, "the prefix does not hold N+1")
            # N+1 checks too, finds its own version and stays: one download in all.
            harness.wait_for(lambda: self.site.count("/latest.json") >= 2, timeout=60,
                             what="the new version's own check")
            time.sleep(3)
            self.assertEqual(self.site.count(".tar.gz"), 1, self.site.paths)
            os.kill(new_pid, 0)  # still running
            self.assertEqual(sorted(os.listdir(opt)), ["kelvane"])
        finally:
            if new_pid is not None:
                try:
                    os.kill(new_pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            desktop.close()


if __name__ == "__main__":
    unittest.main()
