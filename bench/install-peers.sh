#!/usr/bin/env bash
# Installs the engines `ldmbench peers` compares with (Berkeley DB 5.3,
# SQLite 3, LMDB: Debian's development packages).  They are linked only into
# the benchmark program, never into the libraries; reconfigure the build
# afterwards (cmake -S . -B build) so that it finds them.
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq libdb5.3-dev libsqlite3-dev liblmdb-dev
