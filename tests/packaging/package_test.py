#!/usr/bin/env python3
"""The Debian packages from the built program: made with cpack (make-debs.cmake), checked by lintian,
unpacked with dpkg-deb -x into a temporary root; their control data, md5sums, desktop entry,
metadata, changelog and manual page; the program files hardened, stripped, with their compressed
debug information in the -dbgsym package; the unpacked orvik started headless and answering a
command that its engine, found beside it, does; and a plain `cmake --install --prefix` copy whose
desktop entry starts that copy.

    package_test.py CPACK BUILD_DIR EPUB_FIXTURE_TOOL
"""
import gzip
import json
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib
import hashlib
import shutil
import urllib.parse
import urllib.request
from pathlib import Path

CPACK, BUILD, FIXTURE = sys.argv[1:4]
SOURCE = Path(__file__).resolve().parents[2]
APP_ID = "com.orvik.desktop"
PROGRAM = Path("usr/lib/orvik")
PROGRAM_FILES = ("orvik", "orvik-sidecar", "orvik-sidecar-pdf", "orvik-gtk.so")
EXECUTABLES = ("orvik", "orvik-sidecar", "orvik-sidecar-pdf")
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def sections(elf):
    out = run("readelf", "-S", "-W", str(elf)).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def build_id(elf):
    m = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", str(elf)).stdout)
    return m.group(1) if m else None


def hardening(elf):
    """What readelf shows of the hardening flags: BIND_NOW, RELRO, PIE, stack protector, fortified calls."""
    dynamic = run("readelf", "-d", "-W", str(elf)).stdout
    segments = run("readelf", "-l", "-W", str(elf)).stdout
    header = run("readelf", "-h", "-W", str(elf)).stdout
    symbols = run("readelf", "--dyn-syms", "-W", str(elf)).stdout
    return {
        "now": bool(re.search(r"\(BIND_NOW\)|\(FLAGS\)\s+.*\bNOW\b|\(FLAGS_1\)\s+.*\bNOW\b", dynamic)),
        "relro": "GNU_RELRO" in segments,
        "dyn": bool(re.search(r"Type:\s+DYN", header)),
        "interpreter": "INTERP" in segments,
        "stack_protector": "__stack_chk_fail" in symbols,
        "fortified": sorted(set(re.findall(r"\b(__\w+_chk)@", symbols))),
    }


def control_fields(deb):
    text = run("dpkg-deb", "-f", str(deb)).stdout
    return dict(re.findall(r"^([\w-]+): (.*)$", text, re.M))


def tree_installed_size(root):
    """Installed-Size as dpkg-gencontrol counts it: KiB of each file rounded up, 1 per link and folder."""
    kib = 0
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            kib += 1
        for f in filenames:
            p = Path(dirpath) / f
            kib += 1 if p.is_symlink() else math.ceil(p.stat().st_size / 1024)
    return kib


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
        made = run(CPACK, "--config", f"{BUILD}/CPackConfig.cmake", "-B", str(cls.dir / "out"))
        cls.seconds = time.monotonic() - t
        if made.returncode != 0:
            raise AssertionError(f"cpack failed:\n{made.stdout}\n{made.stderr}")
        debs = sorted((cls.dir / "out").glob("orvik-desktop_*.deb"))
        ddebs = sorted((cls.dir / "out").glob("orvik-desktop-dbgsym_*.ddeb"))
        assert len(debs) == 1 and len(ddebs) == 1, (debs, ddebs, made.stdout)
        cls.deb, cls.ddeb = debs[0], ddebs[0]
        cls.root = cls.dir / "root"
        cls.debug_root = cls.dir / "debug-root"
        for pkg, into in ((cls.deb, cls.root), (cls.ddeb, cls.debug_root)):
            unpacked = run("dpkg-deb", "-x", str(pkg), str(into))
            assert unpacked.returncode == 0, unpacked.stderr
        print(f"package {cls.deb.name}: {cls.deb.stat().st_size} bytes, debug package {cls.ddeb.stat().st_size} "
              f"bytes, made in {cls.seconds:.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def field(self, deb, name):
        return run("dpkg-deb", "-f", str(deb), name).stdout.strip()

    def test_lintian_finds_no_error_and_no_warning(self):
        self.assertTrue(shutil.which("lintian"), "lintian is not installed (scripts/install-deps.sh installs it)")
        for pkg in (self.deb, self.ddeb):
            t = time.monotonic()
            r = run("lintian", "--display-level", ">=info", "--show-overrides", "--no-cfg", str(pkg))
            print(f"lintian {pkg.name} ({time.monotonic() - t:.0f} s):\n{r.stdout}{r.stderr}", file=sys.stderr)
            flagged = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:")]
            self.assertEqual(flagged, [], pkg.name)
        # Nothing is overridden: the package carries no lintian overrides.
        self.assertFalse((self.root / "usr/share/lintian/overrides").exists())

    def test_control_names_the_run_time_libraries_only_and_counts_each_file_once(self):
        fields = control_fields(self.deb)
        self.assertEqual(fields["Package"], "orvik-desktop")
        self.assertEqual(fields["Architecture"], run("dpkg", "--print-architecture").stdout.strip())
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for lib in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libsodium23", "libsqlite3-0", "libzip4", "libpoppler-cpp0v5",
                    "libsecret-1-0", "libcurl4"):
            self.assertIn(lib, depends)
        self.assertFalse([d for d in depends if d.endswith("-dev")], depends)
        # The launcher link is not a second copy of the program.
        self.assertEqual(int(fields["Installed-Size"]), tree_installed_size(self.root))
        program_kib = (self.root / PROGRAM / "orvik").stat().st_size // 1024
        self.assertLess(int(fields["Installed-Size"]), tree_installed_size(self.root / PROGRAM) + program_kib)
        # No maintainer scripts: nothing of the package is on the loader's path.
        members = run("dpkg-deb", "-I", str(self.deb)).stdout
        for script in ("postinst", "postrm", "preinst", "prerm", "triggers"):
            self.assertNotIn(f" {script}", members, script)
        debug = control_fields(self.ddeb)
        self.assertEqual(debug["Package"], "orvik-desktop-dbgsym")
        self.assertEqual(debug["Depends"], f"orvik-desktop (= {fields['Version']})")
        self.assertEqual(debug["Section"], "debug")
        self.assertEqual(int(debug["Installed-Size"]), tree_installed_size(self.debug_root))
        # Both are compressed as dpkg and lintian read them (the debug files are compressed already).
        for pkg, member in ((self.deb, "data.tar.xz"), (self.ddeb, "data.tar.gz")):
            self.assertIn(member, run("ar", "t", str(pkg)).stdout.split(), pkg.name)

    def test_md5sums_cover_every_file_by_its_path_in_the_package(self):
        for pkg, root in ((self.deb, self.root), (self.ddeb, self.debug_root)):
            info = self.dir / f"info-{pkg.suffix[1:]}"
            self.assertEqual(run("dpkg-deb", "-e", str(pkg), str(info)).returncode, 0)
            listed = {}
            for line in (info / "md5sums").read_text().splitlines():
                digest, path = line.split("  ", 1)
                listed[path] = digest
            files = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() and not p.is_symlink()}
            self.assertEqual(set(listed), files, pkg.name)
            for path, digest in listed.items():
                self.assertEqual(hashlib.md5((root / path).read_bytes()).hexdigest(), digest, path)

    def test_files_are_where_the_desktop_looks(self):
        launcher = self.root / "usr/bin/orvik"
        self.assertTrue(launcher.is_symlink())
        self.assertEqual(os.readlink(launcher), "../lib/orvik/orvik")
        for f in PROGRAM_FILES:
            self.assertTrue((self.root / PROGRAM / f).is_file(), f)
        for f in EXECUTABLES:
            self.assertTrue(os.access(self.root / PROGRAM / f, os.X_OK), f)
        self.assertEqual((self.root / PROGRAM / "system-package").read_text(), "orvik-desktop\n")
        hicolor = self.root / "usr/share/icons/hicolor"
        for n in ICON_SIZES:
            self.assertEqual(png_size(hicolor / f"{n}x{n}/apps/{APP_ID}.png"), (n, n))
        self.assertIn("<svg", (hicolor / f"scalable/apps/{APP_ID}.svg").read_text())
        doc = self.root / "usr/share/doc/orvik-desktop"
        self.assertIn("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/",
                      (doc / "copyright").read_text())
        version = self.field(self.deb, "Version")
        changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
        self.assertTrue(changelog.startswith(f"orvik-desktop ({version}) "), changelog[:80])
        manual = gzip.decompress((self.root / "usr/share/man/man1/orvik.1.gz").read_bytes()).decode()
        self.assertIn(f'"Orvik {version}"', manual)
        warnings = run("man", "--warnings", "-l", "-Tutf8", "-Z", str(self.root / "usr/share/man/man1/orvik.1.gz"))
        self.assertEqual(warnings.stderr, "")

    def test_desktop_entry_and_metadata_validate_and_claim_no_file_types(self):
        entry = self.root / f"usr/share/applications/{APP_ID}.desktop"
        v = run("desktop-file-validate", str(entry))
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        lines = entry.read_text().splitlines()
        for line in ("Icon=com.orvik.desktop", "StartupWMClass=com.orvik.desktop", "Exec=/usr/bin/orvik"):
            self.assertIn(line, lines)
        # A start opens no book and a second start ignores its arguments: the entry offers none.
        self.assertFalse([line for line in lines if line.startswith("MimeType")])
        meta = self.root / f"usr/share/metainfo/{APP_ID}.metainfo.xml"
        v = run("appstreamcli", "validate", "--no-net", "--no-color", "--pedantic", str(meta))
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        text = meta.read_text()
        version = self.field(self.deb, "Version")
        release = re.search(r'<release version="([^"]+)" date="([^"]+)"', text)
        self.assertEqual(release.group(1), version)
        self.assertNotIn("<mediatype>", text)
        # The display it asks for is the window's: at least its smallest size, best its first.
        window = json.loads((SOURCE / "config/app.json").read_text())["app"]["windows"][0]
        lengths = dict(re.findall(r'<(requires|recommends)>\s*(.*?)\s*</\1>', text, re.S))
        def sides(block):
            return {side: int(px) for side, px in
                    re.findall(r'<display_length side="(\w+)" compare="ge">(\d+)</display_length>', block)}
        self.assertEqual(sides(lengths["requires"]), {"shortest": min(window["minWidth"], window["minHeight"]),
                                                      "longest": max(window["minWidth"], window["minHeight"])})
        self.assertEqual(sides(lengths["recommends"]), {"shortest": min(window["width"], window["height"]),
                                                        "longest": max(window["width"], window["height"])})
        # The changelog's entry is the release the metadata names.
        changelog = gzip.decompress((self.root / "usr/share/doc/orvik-desktop/changelog.gz").read_bytes()).decode()
        trailer = re.search(r"^ -- .+?  \w{3}, (\d{1,2}) (\w{3}) (\d{4}) ", changelog, re.M)
        day = time.strptime(f"{trailer.group(1)} {trailer.group(2)} {trailer.group(3)}", "%d %b %Y")
        self.assertEqual(time.strftime("%Y-%m-%d", day), release.group(2))

    def test_every_shipped_program_is_hardened_in_the_package_and_the_build(self):
        for where in (self.root / PROGRAM, Path(BUILD) / "bin"):
            for f in PROGRAM_FILES:
                with self.subTest(program=str(where / f)):
                    h = hardening(where / f)
                    self.assertTrue(h["now"], "BIND_NOW")
                    self.assertTrue(h["relro"], "GNU_RELRO")
                    self.assertTrue(h["dyn"], "position-independent")
                    self.assertEqual(h["interpreter"], f in EXECUTABLES, "an executable, not a library")
                    self.assertTrue(h["stack_protector"], "__stack_chk_fail")
                    self.assertTrue(h["fortified"], "no fortified calls (*_chk)")
        print("fortified calls of the package's orvik: " + " ".join(hardening(self.root / PROGRAM / "orvik")["fortified"]),
              file=sys.stderr)

    def test_program_files_are_stripped_with_their_compressed_debug_information_apart(self):
        listed = run("dpkg-deb", "-c", str(self.ddeb)).stdout
        for f in PROGRAM_FILES:
            elf = self.root / PROGRAM / f
            s = sections(elf)
            self.assertFalse({x for x in s if x.startswith(".debug")}, f)
            self.assertNotIn(".symtab", s, f)
            self.assertIn(".gnu_debuglink", s, f)
            bid = build_id(elf)
            self.assertTrue(bid, f)
            debug = self.debug_root / f"usr/lib/debug/.build-id/{bid[:2]}/{bid[2:]}.debug"
            self.assertRegex(listed, rf"-rw-r--r-- root/root .* \./usr/lib/debug/\.build-id/{bid[:2]}/{bid[2:]}\.debug")
            headers = run("readelf", "-S", "-W", str(debug)).stdout
            info = re.search(r"\.debug_info\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(\S+)", headers)
            self.assertTrue(info and "C" in info.group(1), f"{f}: .debug_info is not compressed")
            # The link names the debug file and carries its checksum, so that a debugger takes it.
            link = self.dir / f"{f}.debuglink"
            self.assertEqual(run("objcopy", "--dump-section", f".gnu_debuglink={link}", str(elf), str(self.dir / "x")).returncode, 0)
            data = link.read_bytes()
            self.assertEqual(data[:data.index(b"\0")].decode(), f"{bid[2:]}.debug")
            self.assertEqual(int.from_bytes(data[-4:], "little"), zlib.crc32(debug.read_bytes()), f)
        self.assertEqual(os.readlink(self.debug_root / "usr/share/doc/orvik-desktop-dbgsym"), "orvik-desktop")
        # The application still exports what its window back end takes from it.
        dyn = run("readelf", "--dyn-syms", "-W", str(self.root / PROGRAM / "orvik")).stdout
        self.assertIn("orvik", dyn)

    def test_make_package_builds_the_shipped_programs_and_none_of_the_tests(self):
        shipped = run("ninja", "-C", BUILD, "-t", "query", "packaging/orvik_shipped").stdout
        for f in ("bin/orvik", "bin/orvik-sidecar", "bin/orvik-sidecar-pdf", "bin/orvik-gtk.so"):
            self.assertIn(f"    {f}\n", shipped)
        inputs = run("ninja", "-C", BUILD, "-t", "inputs", "orvik_shipped")
        self.assertEqual(inputs.returncode, 0, inputs.stderr)
        objects = [p for p in inputs.stdout.split() if p.endswith(".o")]
        self.assertTrue(objects)
        self.assertEqual([p for p in objects if p.startswith(("tests/", "tools/", "bench/"))], [])
        # cpack's install step builds nothing more: no preinstall target that would build all.
        preinstall = run("ninja", "-C", BUILD, "-t", "query", "preinstall")
        self.assertTrue(preinstall.returncode != 0 or " all\n" not in preinstall.stdout, preinstall.stdout)

    def test_a_prefix_install_starts_its_own_copy(self):
        prefix = self.dir / "home with space/.local"
        r = run("cmake", "--install", BUILD, "--prefix", str(prefix), "--strip")
        self.assertEqual(r.returncode, 0, r.stderr)
        entry = prefix / f"share/applications/{APP_ID}.desktop"
        v = run("desktop-file-validate", str(entry))
        self.assertEqual((v.returncode, v.stdout + v.stderr), (0, ""))
        self.assertIn(f'Exec="{prefix}/bin/orvik"', entry.read_text().splitlines())
        self.assertEqual((prefix / "bin/orvik").resolve(), (prefix / "lib/orvik/orvik").resolve())
        self.assertFalse((prefix / "lib/orvik/system-package").exists(), "only the package marks its copy")
        manifest = (Path(BUILD) / "install_manifest.txt").read_text().splitlines()
        self.assertIn(str(entry), manifest)
        self.assertIn(str(prefix / "bin/orvik"), manifest)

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
