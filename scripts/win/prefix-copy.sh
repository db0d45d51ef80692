#!/usr/bin/env bash
# Makes DEST a wine prefix of its own from the prefix SOURCE: the large files (wine's DLLs)
# linked, the small ones, the registry among them, which wine rewrites in place, copied.
#   bash scripts/win/prefix-copy.sh SOURCE DEST
# A run that opens sockets under wine needs a prefix of its own: wine makes a program's sockets
# in its wineserver, in the network namespace that server started in, and the server of a
# shared prefix may belong to a run in another namespace (where this run's loopback servers
# are not). End the copy's server with `WINEPREFIX=DEST wineserver -k` before removing it.
set -euo pipefail
src=$1 dest=$2
[[ -f $src/system.reg ]] || { echo "prefix-copy: $src is not a wine prefix" >&2; exit 1; }
rm -rf "$dest"
cp -al "$src" "$dest"
find "$dest" -type f \( -size -64k -o -name '*.reg' \) -print0 |
  while IFS= read -r -d '' f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"; done
