"""The Debian packages: scripts/package.sh makes kelvane and kelvane-board from one build;
lintian finds no error in them; unpacked, their executables run and their service unit,
menu entry and icons pass the checks of the tools that read them."""
import glob
import json
import os
import subprocess
import unittest

from support import SOURCE, WORK, read, run, source_version

APP_ID = "com.tallowmere.kelvane"
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256, 512]


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = source_version()
        cls.dist = os.path.join(WORK, "dist")
        for old in glob.glob(os.path.join(cls.dist, "*.deb")):
            os.remove(old)
        run(["bash", os.path.join(SOURCE, "scripts", "package.sh"), "--out", cls.dist,
             "--build-dir", os.path.join(WORK, "build")])
        cls.debs = {}
        for name in ("kelvane", "kelvane-board"):
            path = os.path.join(cls.dist, f"{name}_{cls.version}_amd64.deb")
            cls.debs[name] = path
        cls.root = os.path.join(WORK, "unpacked")
        run(["rm", "-rf", cls.root])
        for path in cls.debs.values():
            if os.path.exists(path):
                run(["dpkg-deb", "-x", path, cls.root])

    def field(self, name, field):
        return run(["dpkg-deb", "-f", self.debs[name], field]).strip()

    def test_one_build_makes_exactly_the_two_packages(self):
        self.assertEqual(sorted(os.path.basename(p) for p in glob.glob(self.dist + "/*.deb")),
                         sorted(os.path.basename(p) for p in self.debs.values()))
        for name in self.debs:
            self.assertEqual(self.field(name, "Package"), name)
            self.assertEqual(self.field(name, "Version"), self.version)

    def test_lintian_finds_no_error(self):
        for name, path in self.debs.items():
            with self.subTest(package=name):
                out = subprocess.run(["lintian", "--no-cfg", path], capture_output=True,
                                     text=True)
                errors = [line for line in out.stdout.splitlines() if line.startswith("E:")]
                self.assertEqual(errors, [], out.stdout + out.stderr)

    def test_dependencies_come_from_the_linked_libraries(self):
        app = self.field("kelvane", "Depends")
        board = self.field("kelvane-board", "Depends")
        for lib in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libsodium23",
                    "libarchive13", "git"):
            self.assertIn(lib, app)
        self.assertIn("libsqlite3-0", board)
        self.assertNotIn("libgtk-3-0", board)

    def test_unpacked_executables_print_their_versions(self):
        bin_dir = os.path.join(self.root, "usr", "bin")
        self.assertEqual(sorted(os.listdir(bin_dir)), ["kelvane", "kelvane-board", "kelvane-cli"])
        # The Settings window's own process, found by the tray beside its libexec folder.
        self.assertTrue(os.access(os.path.join(self.root, "usr", "libexec", "kelvane",
                                               "kelvane-settings-window"), os.X_OK))
        for program in ("kelvane-cli", "kelvane-board"):
            with self.subTest(program=program):
                out = subprocess.run([os.path.join(bin_dir, program), "--version"],
                                     capture_output=True, text=True)
                self.assertEqual((out.returncode, out.stdout.strip()),
                                 (0, f"{program} {self.version}"), out.stderr)

    def test_manual_pages_for_every_executable(self):
        man = os.path.join(self.root, "usr", "share", "man", "man1")
        for program in ("kelvane", "kelvane-cli", "kelvane-board"):
            page = os.path.join(man, program + ".1.gz")
            with self.subTest(page=page):
                # man's own formatter reads it without a complaint.
                out = subprocess.run(["sh", "-c", f"zcat '{page}' | groff -man -Tutf8 -ww -z"],
                                     capture_output=True, text=True)
                self.assertEqual((out.returncode, out.stderr), (0, ""))

    def test_service_unit_passes_systemd_analyze(self):
        unit = os.path.join(self.root, "usr", "lib", "systemd", "system",
                            "kelvane-board.service")
        text = read(unit)
        for line in ("DynamicUser=yes", "StateDirectory=kelvane-board",
                     "EnvironmentFile=-/etc/default/kelvane-board"):
            self.assertIn(line, text.splitlines())
        # systemd-analyze checks that ExecStart names an executable, so the copy it reads
        # names the unpacked one.
        program = os.path.join(self.root, "usr", "bin", "kelvane-board")
        self.assertIn("ExecStart=/usr/bin/kelvane-board ", text)
        checked = os.path.join(WORK, "unit", "kelvane-board.service")
        os.makedirs(os.path.dirname(checked), exist_ok=True)
        with open(checked, "w") as f:
            f.write(text.replace("/usr/bin/kelvane-board", program))
        out = subprocess.run(["systemd-analyze", "verify", "--man=no", checked],
                             capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))
        # The sandbox of a network daemon: systemd rates its exposure on a scale of 0 (fully
        # sandboxed) to 10; an unsandboxed service rates 9.6.
        out = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--threshold=25",
                              "--no-pager", checked], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout[-3000:] + out.stderr)
        # The options file is the administrator's: a configuration file that upgrades keep.
        self.assertTrue(os.path.exists(os.path.join(self.root, "etc", "default",
                                                    "kelvane-board")))
        conffiles = run(["dpkg-deb", "--ctrl-tarfile", self.debs["kelvane-board"]],
                        binary=True)
        self.assertIn(b"conffiles", conffiles)
        info = run(["dpkg-deb", "-I", self.debs["kelvane-board"], "conffiles"])
        self.assertEqual(info.split(), ["/etc/default/kelvane-board"])

    def test_menu_entry_names_the_installed_executable_and_icon(self):
        entry = os.path.join(self.root, "usr", "share", "applications", APP_ID + ".desktop")
        out = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout + out.stderr), (0, ""))
        lines = read(entry).splitlines()
        # kelvane notifies (overlaps, sign-outs, updates): GNOME lists it under Notifications.
        for line in ("Exec=/usr/bin/kelvane", f"Icon={APP_ID}", f"StartupWMClass={APP_ID}",
                     "X-GNOME-UsesNotifications=true"):
            self.assertIn(line, lines)

    def test_icons_in_the_hicolor_theme(self):
        hicolor = os.path.join(self.root, "usr", "share", "icons", "hicolor")
        for size in ICON_SIZES:
            png = os.path.join(hicolor, f"{size}x{size}", "apps", APP_ID + ".png")
            with self.subTest(size=size):
                out = run(["file", "-b", png])
                self.assertRegex(out, rf"^PNG image data, {size} x {size},")

    def test_declared_icons_exist(self):
        with open(os.path.join(SOURCE, "kelvane.json")) as f:
            icons = json.load(f)["icons"]
        self.assertTrue(icons)
        for icon in icons:
            self.assertTrue(os.path.isfile(os.path.join(SOURCE, icon)), icon)


if __name__ == "__main__":
    unittest.main()
