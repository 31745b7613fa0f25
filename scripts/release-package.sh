#!/usr/bin/env bash
# Makes a signed release: the package (a ZIP of the program files), its minisign signature and the
# update feed document that offers it.
#
#   scripts/release-package.sh --deb build/orvik-desktop_0.4.7_amd64.deb --version 0.4.7 \
#       --key ~/.minisign/orvik.key --url https://updates.example/releases/ --out dist/release \
#       [--notes notes.txt] [--date 2026-12-15T10:00:00Z]
#
# The program files come from the Debian package that `make package` made (--deb: its stripped
# orvik, orvik-sidecar, orvik-sidecar-pdf and orvik-gtk.so, so the release and the package ship the same files), or
# from a folder (--bin DIR: orvik, orvik-sidecar and orvik-sidecar-pdf, and orvik-gtk.so when it is there). They go
# into the ZIP under their bare names. It is signed with `minisign -S` (prehashed), asking for the
# key's password when it has one. The feed goes to OUT/latest.json: publish it as
# /updates/latest.json and the package under the --url prefix. The public key that the application
# checks against is the Base64 text of the key's .pub file: `base64 -w0 KEY.pub` gives the value for
# config/app.json (plugins.updater.pubkey).
set -euo pipefail

bin="" deb="" version="" key="" url="" out="" notes="" date=""
while (($#)); do
  case "$1" in
    --bin) bin="$2"; shift 2 ;;
    --deb) deb="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --url) url="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --date) date="$2"; shift 2 ;;
    *) echo "release-package: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -n "$bin" ] && [ -n "$deb" ]; then echo "release-package: give --bin or --deb, not both" >&2; exit 2; fi
if [ -z "$bin" ] && [ -z "$deb" ]; then echo "release-package: --deb (or --bin) is required" >&2; exit 2; fi
for v in version key url out; do
  if [ -z "${!v}" ]; then echo "release-package: --$v is required" >&2; exit 2; fi
done
case "$url" in https://*) ;; *) echo "release-package: --url must be an https address" >&2; exit 2 ;; esac
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+([-+][0-9A-Za-z.-]+)?$ ]]; then
  echo "release-package: --version must be a semantic version" >&2; exit 2
fi
command -v minisign >/dev/null || { echo "release-package: minisign is not installed" >&2; exit 1; }

if [ -n "$deb" ]; then
  [ -f "$deb" ] || { echo "release-package: $deb is missing" >&2; exit 1; }
  deb_version="$(dpkg-deb -f "$deb" Version)"
  if [ "$deb_version" != "$version" ]; then
    echo "release-package: $deb is version $deb_version, not $version" >&2; exit 1
  fi
  unpacked="$(mktemp -d)"
  trap 'rm -rf "$unpacked"' EXIT
  dpkg-deb -x "$deb" "$unpacked"
  bin="$unpacked/usr/lib/orvik"
fi

files=(orvik orvik-sidecar orvik-sidecar-pdf)
[ -f "$bin/orvik-gtk.so" ] && files+=(orvik-gtk.so)
for f in "${files[@]}"; do
  [ -f "$bin/$f" ] || { echo "release-package: $bin/$f is missing" >&2; exit 1; }
  if [ -z "$deb" ] && readelf -S -W "$bin/$f" 2>/dev/null | grep -q ' \.debug_info '; then
    echo "release-package: note: $f carries its debug information (--deb takes the package's stripped files)" >&2
  fi
done

platform="linux-$(uname -m)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
package="orvik-$version-$platform.zip"
rm -f "$out/$package" "$out/$package.minisig"
(cd "$bin" && zip -X -q "$out/$package" "${files[@]}")
minisign -S -s "$key" -m "$out/$package" -x "$out/$package.minisig" -t "orvik $version $platform"

signature="$(base64 -w0 "$out/$package.minisig")"
notes_text=""
[ -n "$notes" ] && notes_text="$(cat "$notes")"
[ -n "$date" ] || date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
VERSION="$version" NOTES="$notes_text" PUB_DATE="$date" PLATFORM="$platform" URL="${url%/}/$package" SIGNATURE="$signature" \
  node -e '
    const e = process.env;
    const feed = { version: e.VERSION, notes: e.NOTES, pub_date: e.PUB_DATE,
      platforms: { [e.PLATFORM]: { url: e.URL, signature: e.SIGNATURE } } };
    process.stdout.write(JSON.stringify(feed, null, 2) + "\n");
  ' > "$out/latest.json.tmp"
mv "$out/latest.json.tmp" "$out/latest.json"
echo "release-package: $out/$package, $out/$package.minisig, $out/latest.json"
