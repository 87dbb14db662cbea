#!/usr/bin/env bash
# run_cobol.sh COBC LIBDIR SRCDIR compare PROG
# run_cobol.sh COBC LIBDIR SRCDIR lock LDM
# run_cobol.sh COBC LIBDIR SRCDIR unlock
#
# compare: compiles SRCDIR/PROG.cob twice, for GnuCOBOL's own file handler
#   and with -fcallfh=QELFH for ours (libqelcob.so in LIBDIR), runs each in
#   a directory of its own (twice) and fails when their outputs (records
#   and file statuses) differ.
# lock: runs lockholder and lockwaiter at once on one indexed file with our
#   handler and compares what each printed with SRCDIR/<prog>.expected;
#   then the ldm tool LDM verifies the file and dumps it.
# unlock: unlocker holds a record, releases it with UNLOCK and runs
#   unlockpeer before and after; compared with SRCDIR/unlocker.expected.
# Each run has a system of its own (LDM_SYSTEM), removed at the end.
set -u
cobc=$1 libdir=$2 src=$3 mode=$4 prog=${5:-}
tmp=$(mktemp -d)
export LDM_SYSTEM="cob.$$.$RANDOM"
cleanup() { rm -rf "$tmp"; rm -f /dev/shm/ldm."$LDM_SYSTEM".*; }
trap cleanup EXIT
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
# libqelcob ahead of libcob, so that the program takes its versions of the
# runtime's -fcallfh calls.
ours() { "$cobc" -x -free -fcallfh=QELFH -o "$tmp/$1.ours" "$src/$1.cob" -L"$libdir" -Q -lqelcob; }

case $mode in
  compare)
    "$cobc" -x -free -o "$tmp/$prog.native" "$src/$prog.cob" || exit 1
    ours "$prog" || exit 1
    mkdir "$tmp/native" "$tmp/ours"
    # Twice in the same place: the second run's OPEN OUTPUT replaces the
    # files of the first.
    for i in 1 2; do
      (cd "$tmp/native" && timeout 60 "../$prog.native" >>../native.out 2>&1)
      (cd "$tmp/ours" && timeout 60 "../$prog.ours" >>../ours.out 2>&1)
    done
    if ! diff -u -a "$tmp/native.out" "$tmp/ours.out"; then
      echo "$prog: the outputs differ (- GnuCOBOL's handler, + ours)" >&2
      exit 1
    fi
    echo "$prog: $(wc -l <"$tmp/ours.out") lines alike"
    ;;
  lock)
    ours lockholder && ours lockwaiter || exit 1
    mkdir "$tmp/run"
    cd "$tmp/run"
    timeout 60 ../lockholder.ours >holder.out 2>&1 &
    holder=$!
    timeout 60 ../lockwaiter.ours >waiter.out 2>&1
    wait "$holder"
    rc=0
    diff -u "$src/lockholder.expected" holder.out || rc=1
    diff -u "$src/lockwaiter.expected" waiter.out || rc=1
    "$prog" verify counters.idx || { echo "ldm verify found problems" >&2; rc=1; }
    "$prog" dump counters.idx dump.txt --quiet || rc=1
    grep -q "0002000400" dump.txt || { echo "the dump lacks the counter" >&2; cat dump.txt >&2; rc=1; }
    exit $rc
    ;;
  unlock)
    ours unlocker && ours unlockpeer || exit 1
    mkdir "$tmp/run"
    cd "$tmp/run"
    timeout 60 ../unlocker.ours >unlocker.out 2>&1
    diff -u "$src/unlocker.expected" unlocker.out
    ;;
  *) echo "usage: run_cobol.sh COBC LIBDIR SRCDIR compare PROG | lock LDM | unlock" >&2; exit 2 ;;
esac
