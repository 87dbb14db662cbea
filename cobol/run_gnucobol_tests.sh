#!/usr/bin/env bash
# run_gnucobol_tests.sh LIBDIR [WORKDIR]
#
# Runs GnuCOBOL's own file tests (tests/testsuite.src/run_file.at of the
# Debian source package gnucobol3) twice with the installed cobc: once on
# GnuCOBOL's own file handler and once with every file handed to QELFH of
# LIBDIR/libqelcob.so (-fcallfh=QELFH, libqelcob linked ahead of libcob).  The source is fetched into WORKDIR
# (a temporary directory by default, removed at the end) with
# fetch_gnucobol_source.sh; nothing of it is kept.  Prints both pass counts,
# then the tests that pass natively and fail with ours, and leaves their
# logs in WORKDIR/ours/ when WORKDIR is given.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
libdir=$(cd "${1:?usage: run_gnucobol_tests.sh LIBDIR [WORKDIR]}" && pwd)
keep=${2:-}
if [ -n "$keep" ]; then work=$keep; mkdir -p "$work"; else work=$(mktemp -d); fi
work=$(cd "$work" && pwd)
system="cobtests.$$"
cleanup() {
  rm -f /dev/shm/ldm."$system".*
  [ -n "$keep" ] || rm -rf "$work"
}
trap cleanup EXIT

src=$("$here/fetch_gnucobol_source.sh" "$work/src") || { echo "cannot fetch the source" >&2; exit 2; }
tests="$src/tests"

# The suite's local settings for the installed compiler (GNUCOBOL_TEST_LOCAL).
isam=$(cobc --info | sed -n 's/^indexed file handler *: *//p' | tr 'A-Z' 'a-z')
case $isam in bdb) isam=db ;; "") isam=no ;; esac
sed -e 's/@COB_EXE_EXT@//g' -e 's/@AWK@/awk/g' -e 's/@GREP@/grep/g' -e 's/@SED@/sed/g' \
    -e 's/@PATH_SEPARATOR@/:/g' -e 's|@prefix@|/usr|g' -e 's|@exec_prefix@|/usr|g' \
    -e 's/@COB_BIGENDIAN@/no/g' -e 's/@COB_HAS_CURSES@/ncursesw/g' -e 's/@COB_HAS_JSON@/no/g' \
    -e "s/@COB_HAS_ISAM@/$isam/g" -e 's/@COB_OBJECT_EXT@/o/g' -e 's/@COB_CFLAGS@//g' \
    -e 's/@COB_LIBS@//g' "$tests/atlocal.in" >"$tests/atlocal"
cat >"$tests/atconfig" <<EOC
at_testdir='tests'
abs_builddir='$tests'
at_srcdir='.'
abs_srcdir='$tests'
at_top_srcdir='..'
abs_top_srcdir='$src'
at_top_build_prefix='../'
abs_top_builddir='$src'
AUTOTEST_PATH='tests'
SHELL=\${CONFIG_SHELL-'/bin/sh'}
EOC

numbers=$(cd "$tests" && ./testsuite -l | awk '$2 ~ /^run_file\.at:/ { sub(":", "", $1); print $1 }')
[ -n "$numbers" ] || { echo "no run_file.at tests found" >&2; exit 2; }

run() {  # run <name> <extra COBOL_FLAGS>
  local name=$1 flags=$2
  rm -rf "$work/$name" "$tests/testsuite.dir" "$tests/testsuite.log"
  mkdir -p "$work/$name"
  # The suite reads atconfig and atlocal in the directory it runs in.
  (cd "$tests" &&
   GNUCOBOL_TEST_LOCAL=1 COBOL_FLAGS="$flags" LDM_SYSTEM="$system" \
   LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
   ./testsuite -j8 $numbers >"$work/$name/summary.txt" 2>&1)
  mv "$tests/testsuite.dir" "$tests/testsuite.log" "$work/$name/" 2>/dev/null
  # A test's number and whether it passed, one a line.
  awk '/^ *[0-9]+: / { n=$1; sub(":", "", n);
         if ($0 ~ / ok$/) print n, "ok"; else if ($0 ~ /skipped/) print n, "skipped";
         else if ($0 ~ /expected failure/) print n, "xfail"; else if ($0 ~ /FAILED/) print n, "FAILED";
         else if ($0 ~ /UNEXPECTED PASS/) print n, "xpass" }' \
      "$work/$name/summary.txt" | sort -n >"$work/$name/results.txt"
}
run native ""
# Ours: libqelcob is linked ahead of libcob (-Q puts it before the runtime's
# libraries), so that the program binds to its versions of the runtime's
# -fcallfh calls, and qelcob.h declares QELFH to every program.
run ours "-fcallfh=QELFH -A -include$here/qelcob.h -L$libdir -Q -lqelcob"

total=$(echo "$numbers" | wc -w)
count() { awk -v r="$2" '$2 == r' "$work/$1/results.txt" | wc -l; }
echo "run_file.at: $total tests"
for h in native ours; do
  printf '%-24s %3d passed, %3d failed, %3d skipped, %3d expected failures, %d passed unexpectedly\n' \
    "$([ $h = native ] && echo "GnuCOBOL's own handler:" || echo "QELFH:")" \
    "$(count $h ok)" "$(count $h FAILED)" "$(count $h skipped)" "$(count $h xfail)" "$(count $h xpass)"
done
echo "passing natively and failing with QELFH:"
join <(awk '$2 == "ok" {print $1}' "$work/native/results.txt") \
     <(awk '$2 == "FAILED" {print $1}' "$work/ours/results.txt") |
while read -r n; do
  (cd "$tests" && ./testsuite -l | awk -v n="$n" '$1 == n":" { $1 = ""; print "  " n ":" $0 }')
done
