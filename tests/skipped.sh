#!/bin/sh
# Prints each test case that the last ctest run in BUILD_DIR skipped, with
# the reason it gave, one line each: ctest's own summary names a skipped
# test but not why.
#
#   tests/skipped.sh BUILD_DIR
set -eu
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^\[ RUN      \] / { name = $4 }
  reason { print "skipped: " name ": " $0; reason = 0; next }
  /: Skipped$/ { reason = 1 }
' "$log" | sort -u
