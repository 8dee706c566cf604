#!/usr/bin/env bash
# Builds and publishes-ready a self-updating kelvane release: the application folder (the
# prefix that the built-in updater replaces) with the given public key and update
# endpoint built in, packed as one gzip-compressed tar, signed with minisign, and the
# update manifest that announces it.
#
# usage: scripts/release.sh --key SECRET_KEY_FILE --pubkey PUBLIC_KEY_FILE
#                           --base-url URL --out DIR [--notes TEXT] [--build-dir DIR]
#                           [--version X.Y.Z]
#   --key        the minisign secret key (kept outside the repository; minisign asks for
#                its password when it has one)
#   --pubkey     the matching minisign public key file (built into the application)
#   --base-url   https URL of the folder where DIR's files will be published; the
#                application asks BASE-URL/latest.json for updates
#   --out        where the package, its .minisig and latest.json are written
#   --notes      release notes for the manifest (default: "kelvane VERSION")
#   --build-dir  work folder: a copy of the tree in DIR/source, the build in DIR/build
#                (default: build/release-bundle)
#   --version    build this version instead of kelvane.json's (rehearsals and the update
#                test; a real release commits its version to kelvane.json)
#
# Writes DIR/kelvane-VERSION-linux-ARCH.tar.gz (one top-level folder, "kelvane", meant for
# /opt/kelvane), DIR/kelvane-VERSION-linux-ARCH.tar.gz.minisig and DIR/latest.json.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
key="" pubkey="" base_url="" out="" notes="" version=""
work=$root/build/release-bundle
die() { echo "release.sh: $*" >&2; exit 2; }
while (($#)); do
  case "$1" in
    --key) key=${2:?--key needs a file}; shift 2 ;;
    --pubkey) pubkey=${2:?--pubkey needs a file}; shift 2 ;;
    --base-url) base_url=${2:?--base-url needs a URL}; shift 2 ;;
    --out) out=${2:?--out needs a folder}; shift 2 ;;
    --notes) notes=${2?--notes needs a text}; shift 2 ;;
    --build-dir) work=${2:?--build-dir needs a folder}; shift 2 ;;
    --version) version=${2:?--version needs a version}; shift 2 ;;
    -h|--help) sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (try --help)" ;;
  esac
done
[ -n "$key" ] && [ -n "$pubkey" ] && [ -n "$base_url" ] && [ -n "$out" ] \
  || die "--key, --pubkey, --base-url and --out are required (try --help)"
[ -f "$key" ] || die "no secret key file $key"
[ -f "$pubkey" ] || die "no public key file $pubkey"
[[ "$base_url" =~ ^https://[^[:space:]]+$ ]] || die "--base-url must be an https URL"
base_url=${base_url%/}
for tool in cmake ninja minisign python3 tar base64; do
  command -v "$tool" >/dev/null || { echo "release.sh: $tool is missing (bash scripts/setup.sh)" >&2; exit 1; }
done
# The public key file: "untrusted comment: minisign public key ..." and the key line.
head -n1 "$pubkey" | grep -q '^untrusted comment: minisign public key' \
  || die "$pubkey is not a minisign public key file"
pubkey_text=$(base64 -w0 "$pubkey")

case "$(uname -m)" in
  x86_64|amd64) arch=x86_64 ;;
  aarch64|arm64) arch=aarch64 ;;
  *) arch=$(uname -m) ;;
esac

# 1. The application folder, built from a copy of the tree.
mkdir -p "$work"
work=$(cd "$work" && pwd)
if [ -n "$version" ]; then
  bash "$root/scripts/copy_tree.sh" "$work/source" --version "$version"
else
  bash "$root/scripts/copy_tree.sh" "$work/source"
fi
version=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' \
  "$work/source/kelvane.json")
cmake -S "$work/source" -B "$work/build" --preset hardened \
  -DCMAKE_INSTALL_PREFIX=/opt/kelvane -DKELVANE_UPDATER=self \
  "-DKELVANE_UPDATER_ENDPOINT=$base_url/latest.json" "-DKELVANE_UPDATER_PUBKEY=$pubkey_text"
cmake --build "$work/build" -j"$(nproc)" --target kelvane kelvane-cli kelvane_packaging_files
rm -rf "$work/stage"
cmake --install "$work/build" --component app --prefix "$work/stage/kelvane" --strip

# 2. The package: one top-level folder, owned by nobody in particular.
name=kelvane-$version-linux-$arch.tar.gz
mkdir -p "$out"
out=$(cd "$out" && pwd)
tar --sort=name --owner=0 --group=0 --numeric-owner -C "$work/stage" -czf "$out/$name" kelvane

# 3. The signature (minisign asks for the key's password itself).
rm -f "$out/$name.minisig"
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "kelvane $version linux-$arch"
signature_text=$(base64 -w0 "$out/$name.minisig")

# 4. Checked exactly as the updater will check it.
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
printf '%s' "$signature_text" >"$check/signature.txt"
printf '%s' "$pubkey_text" >"$check/pubkey.txt"
"$work/stage/kelvane/bin/kelvane-cli" verify-package "$out/$name" \
  --signature "$check/signature.txt" --pubkey "$check/pubkey.txt"

# 5. The manifest.
python3 - "$out/latest.json" "$version" "${notes:-kelvane $version}" "linux-$arch" \
  "$base_url/$name" "$signature_text" <<'PY'
import datetime, json, sys
path, version, notes, platform, url, signature = sys.argv[1:]
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": now.strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform: {"url": url, "signature": signature}},
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY
echo "release.sh: $out/$name"
echo "release.sh: $out/latest.json (publish both under $base_url/)"
