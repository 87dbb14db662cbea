#!/usr/bin/env bash
# fetch_gnucobol_source.sh DIR - fetches the Debian source package of
# gnucobol3 into DIR (which it creates) with apt-get source, through a
# temporary source list when the machine's lists carry no deb-src entries.
# Prints the unpacked source directory.  Nothing is written outside DIR.
set -euo pipefail
dest=${1:?usage: fetch_gnucobol_source.sh DIR}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)
found=$(ls -d "$dest"/gnucobol*/tests/testsuite.src 2>/dev/null | head -1 || true)
if [ -n "$found" ]; then dirname "$(dirname "$found")"; exit 0; fi

apt_opts=()
if ! apt-get source --print-uris gnucobol3 >/dev/null 2>&1; then
  # No deb-src entries: a temporary list built from the deb entries.
  mkdir -p "$dest/apt/lists/partial" "$dest/apt/cache/archives/partial"
  srclist="$dest/apt/sources.list"
  : >"$srclist"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^deb \(.*\)$/deb-src \1/p' "$f" | grep -v 'packages.cloud' >>"$srclist" || true
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^Types:/ {print "Types: deb-src"; next} {print}' "$f" >"$dest/apt/$(basename "$f")"
  done
  apt_opts=(-o Dir::Etc::SourceList="$srclist"
            -o Dir::Etc::SourceParts="$dest/apt"
            -o Dir::State::Lists="$dest/apt/lists"
            -o Dir::Cache="$dest/apt/cache")
  apt-get "${apt_opts[@]}" update -qq >&2
fi
(cd "$dest" && apt-get "${apt_opts[@]}" source -qq gnucobol3 >&2)
dirname "$(dirname "$(ls -d "$dest"/gnucobol*/tests/testsuite.src | head -1)")"
