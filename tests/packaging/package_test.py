#!/usr/bin/env python3
"""The Debian package from the built program: made with cpack, unpacked with dpkg-deb -x into a
temporary root, its desktop entry and metadata validated, its program files checked to be stripped
with their debug information in the -dbgsym package, and the unpacked orvik started headless and
answering a command that its engine, found beside it, does.

    package_test.py CPACK BUILD_DIR EPUB_FIXTURE_TOOL
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import hashlib
import shutil
import urllib.parse
import urllib.request
from pathlib import Path

CPACK, BUILD, FIXTURE = sys.argv[1:4]
SOURCE = Path(__file__).resolve().parents[2]
APP_ID = "com.orvik.desktop"
PROGRAM = Path("usr/lib/orvik")
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def sections(elf):
    out = run("readelf", "-S", "-W", str(elf)).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def build_id(elf):
    m = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", str(elf)).stdout)
    return m.group(1) if m else None


def png_size(path):
    data = path.read_bytes()[:24]
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


class Started:
    """The unpacked application in a home of its own; its address and token once it prints them."""

    def __init__(self, exe, home, args=(), extra_env=None):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ORVIK_SHELL",
                                                                   "ORVIK_STATE_DB")}
        env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
                   XDG_CACHE_HOME=str(home / "cache"), XDG_RUNTIME_DIR=str(home / "run"), TMPDIR=str(home / "tmp"))
        env.update(extra_env or {})
        for d in ("data", "config", "cache", "run", "tmp"):
            (home / d).mkdir(mode=0o700, parents=True, exist_ok=True)
        self.stderr = open(home / "stderr.txt", "w+")
        self.proc = subprocess.Popen([str(exe), *args], stdout=subprocess.PIPE, stderr=self.stderr, env=env,
                                     text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"Orvik is running at (http://127\.0\.0\.1:\d+)/#token=(\S+)", line)
        if not m:
            self.stop()
            raise AssertionError(f"no address from orvik: {line!r}; stderr: {self.errors()}")
        self.base, self.token = m.group(1), m.group(2)

    def invoke(self, name, args):
        req = urllib.request.Request(f"{self.base}/ipc/{urllib.parse.quote(name, safe='')}", data=json.dumps(args).encode(), method="POST",
                                     headers={"Authorization": f"Bearer {self.token}",
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return json.load(r)

    def errors(self):
        with open(self.stderr.name) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="orvik-package-")
        cls.dir = Path(cls.tmp.name)
        t = time.monotonic()
        made = run(CPACK, "-G", "DEB", "--config", f"{BUILD}/CPackConfig.cmake", "-B", str(cls.dir / "out"))
        cls.seconds = time.monotonic() - t
        if made.returncode != 0:
            raise AssertionError(f"cpack failed:\n{made.stdout}\n{made.stderr}")
        debs = sorted((cls.dir / "out").glob("orvik-desktop_*.deb"))
        ddebs = sorted((cls.dir / "out").glob("orvik-desktop-dbgsym_*.ddeb"))
        assert len(debs) == 1 and len(ddebs) == 1, (debs, ddebs, made.stdout)
        cls.deb, cls.ddeb = debs[0], ddebs[0]
        cls.root = cls.dir / "root"
        unpacked = run("dpkg-deb", "-x", str(cls.deb), str(cls.root))
        assert unpacked.returncode == 0, unpacked.stderr
        print(f"package {cls.deb.name}: {cls.deb.stat().st_size} bytes, debug package {cls.ddeb.stat().st_size} "
              f"bytes, made in {cls.seconds:.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, deb, name):
        return run("dpkg-deb", "-f", str(deb), name).stdout.strip()

    def test_control_names_the_run_time_libraries_only(self):
        self.assertEqual(self.field(self.deb, "Package"), "orvik-desktop")
        self.assertEqual(self.field(self.deb, "Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        depends = [d.strip().split(" ")[0] for d in self.field(self.deb, "Depends").split(",")]
        for lib in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libsodium23", "libsqlite3-0", "libzip4", "libpoppler-cpp0v5", "libsecret-1-0"):
            self.assertIn(lib, depends)
        self.assertFalse([d for d in depends if d.endswith("-dev")], depends)
        self.assertEqual(self.field(self.ddeb, "Package"), "orvik-desktop-dbgsym")

    def test_files_are_where_the_desktop_looks(self):
        launcher = self.root / "usr/bin/orvik"
        self.assertTrue(launcher.is_symlink())
        self.assertEqual(os.readlink(launcher), "../lib/orvik/orvik")
        for f in ("orvik", "orvik-sidecar", "orvik-sidecar-pdf", "orvik-gtk.so"):
            self.assertTrue((self.root / PROGRAM / f).is_file(), f)
        for f in ("orvik-sidecar", "orvik-sidecar-pdf"):
            self.assertTrue(os.access(self.root / PROGRAM / f, os.X_OK), f)
        self.assertEqual((self.root / PROGRAM / "system-package").read_text(), "orvik-desktop\n")
        hicolor = self.root / "usr/share/icons/hicolor"
        for n in ICON_SIZES:
            self.assertEqual(png_size(hicolor / f"{n}x{n}/apps/{APP_ID}.png"), (n, n))
        self.assertIn("<svg", (hicolor / f"scalable/apps/{APP_ID}.svg").read_text())

    def test_desktop_entry_and_metadata_validate(self):
        entry = self.root / f"usr/share/applications/{APP_ID}.desktop"
        v = run("desktop-file-validate", str(entry))
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        text = entry.read_text()
        for line in ("Icon=com.orvik.desktop", "StartupWMClass=com.orvik.desktop",
                     "MimeType=application/epub+zip;application/pdf;"):
            self.assertIn(line, text.splitlines())
        meta = self.root / f"usr/share/metainfo/{APP_ID}.metainfo.xml"
        v = run("appstreamcli", "validate", "--no-net", "--no-color", str(meta))
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        version = self.field(self.deb, "Version")
        self.assertIn(f'<release version="{version}"', meta.read_text())

    def test_program_files_are_stripped_with_their_debug_information_apart(self):
        listed = run("dpkg-deb", "-c", str(self.ddeb)).stdout
        for f in ("orvik", "orvik-sidecar", "orvik-sidecar-pdf", "orvik-gtk.so"):
            elf = self.root / PROGRAM / f
            s = sections(elf)
            self.assertFalse({x for x in s if x.startswith(".debug")}, f)
            self.assertNotIn(".symtab", s, f)
            self.assertIn(".gnu_debuglink", s, f)
            bid = build_id(elf)
            self.assertTrue(bid, f)
            self.assertIn(f"./usr/lib/debug/.build-id/{bid[:2]}/{bid[2:]}.debug", listed, f)
        # The application still exports what its window back end takes from it.
        dyn = run("readelf", "--dyn-syms", "-W", str(self.root / PROGRAM / "orvik")).stdout
        self.assertIn("orvik", dyn)

    def test_unpacked_program_answers_through_the_engine_beside_it(self):
        home = self.dir / "home"
        book = self.dir / "book.epub"
        made = run(FIXTURE, str(book), "--chapters", "3")
        self.assertEqual(made.returncode, 0, made.stderr)
        app = Started(self.root / "usr/bin/orvik", home, ["--headless"])
        try:
            self.assertEqual(app.invoke("plugin:app|version", {})["value"], self.field(self.deb, "Version"))
            with urllib.request.urlopen(f"{app.base}/", timeout=30) as page:
                self.assertIn(b"<html", page.read().lower())
            answer = app.invoke("assess_epub", {"epubPath": str(book), "skipBoilerplate": None})
            self.assertTrue(answer["ok"], answer)
            self.assertEqual(answer["value"]["report"]["n_translatable"], 3, answer)
            # Without the engine beside it, the same command fails: nothing else was used.
            engine = self.root / PROGRAM / "orvik-sidecar"
            engine.rename(engine.with_name("away"))
            try:
                self.assertFalse(app.invoke("assess_epub", {"epubPath": str(book), "skipBoilerplate": None})["ok"])
            finally:
                engine.with_name("away").rename(engine)
        finally:
            app.stop()

    @unittest.skipUnless(shutil.which("minisign"), "minisign is not installed")
    def test_release_package_carries_the_packaged_program_files(self):
        key = self.dir / "release.key"
        made = run("minisign", "-G", "-W", "-f", "-p", str(self.dir / "release.pub"), "-s", str(key))
        self.assertEqual(made.returncode, 0, made.stderr)
        version = self.field(self.deb, "Version")
        out = self.dir / "release"
        r = run("bash", str(SOURCE / "scripts/release-package.sh"), "--deb", str(self.deb), "--version", version,
                "--key", str(key), "--url", "https://updates.orvik.invalid/releases/", "--out", str(out))
        self.assertEqual(r.returncode, 0, r.stderr)
        zips = list(out.glob(f"orvik-{version}-linux-*.zip"))
        self.assertEqual(len(zips), 1)
        print(f"release package {zips[0].name}: {zips[0].stat().st_size} bytes", file=sys.stderr)
        with zipfile.ZipFile(zips[0]) as z:
            self.assertEqual(sorted(z.namelist()), ["orvik", "orvik-gtk.so", "orvik-sidecar", "orvik-sidecar-pdf"])
            for name in z.namelist():
                packaged = (self.root / PROGRAM / name).read_bytes()
                self.assertEqual(hashlib.sha256(z.read(name)).digest(), hashlib.sha256(packaged).digest(), name)
        wrong = run("bash", str(SOURCE / "scripts/release-package.sh"), "--deb", str(self.deb), "--version", "9.9.9",
                    "--key", str(key), "--url", "https://updates.orvik.invalid/releases/", "--out", str(out))
        self.assertNotEqual(wrong.returncode, 0)
        self.assertIn(f"is version {version}, not 9.9.9", wrong.stderr)

    def test_window_back_end_loads_from_the_unpacked_program(self):
        # Asked for the window without a display: the module is loaded (its symbols resolved against
        # the stripped application), GTK finds no display, and the headless back end takes over.
        app = Started(self.root / "usr/bin/orvik", self.dir / "home-gtk", [], {"ORVIK_SHELL": "gtk"})
        app.stop()
        self.assertNotIn("could not be loaded", app.errors())
        self.assertNotIn("has no entry", app.errors())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
