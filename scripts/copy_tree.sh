#!/usr/bin/env bash
# Copies the project's files (tracked and new ones that git does not ignore) into DEST, so
# that packages and releases are built from exactly those files and never from stray build
# output. Files unchanged since the last copy keep their times, so a build folder beside
# DEST rebuilds only what changed.
#
# usage: scripts/copy_tree.sh DEST [--version X.Y.Z]
#   --version  write this version into the copy's kelvane.json (a rehearsal release of
#              another version, as the end-to-end update test makes; never needed for a
#              real release, whose version is the one committed in kelvane.json)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: copy_tree.sh DEST [--version X.Y.Z]}
shift
version=""
while (($#)); do
  case "$1" in
    --version) version=${2:?--version needs a value}; shift 2 ;;
    *) echo "copy_tree.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -n "$version" ] && ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]]; then
  echo "copy_tree.sh: '$version' is not a version like 1.2.3" >&2
  exit 2
fi

mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
# Files that left the tree are removed from the copy below, so only a folder that this
# script made (it leaves a marker there) or an empty one is ever used.
if [ ! -e "$dest/.kelvane-tree-copy" ] && [ -n "$(ls -A "$dest")" ]; then
  echo "copy_tree.sh: $dest is not empty and not a copy made by this script" >&2
  exit 2
fi
touch "$dest/.kelvane-tree-copy"

list=$(mktemp)
trap 'rm -f "$list"' EXIT
git -C "$root" ls-files -z --cached --others --exclude-standard \
  | while IFS= read -r -d '' f; do [ -f "$root/$f" ] && printf '%s\0' "$f"; done >"$list"
# Files that left the tree leave the copy too.
(cd "$dest" && find . -type f ! -name .kelvane-tree-copy -printf '%P\0') | sort -z >"$list.have"
sort -z "$list" | comm -z -13 - "$list.have" | (cd "$dest" && xargs -0 -r rm -f --)
rm -f "$list.have"
before=$({ cat "$dest/kelvane.json" 2>/dev/null || true; } | sha256sum)
tar -C "$root" --null -T "$list" -cf - | tar -C "$dest" -xf -

if [ -n "$version" ]; then
  python3 - "$dest/kelvane.json" "$version" <<'PY'
import json, sys
path, version = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    data = json.load(f)
data["version"] = version
with open(path, "w", encoding="utf-8") as f:
    json.dump(data, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY
fi
# The copy's kelvane.json may now hold other text than in the last build while keeping an
# older time than that build's output; a fresh time makes the build notice.
if [ "$(sha256sum <"$dest/kelvane.json")" != "$before" ]; then
  touch "$dest/kelvane.json"
fi
