#!/usr/bin/env bash
# Everything CI checks, once the packages that .ci/run installs are there:
# style, every test (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer; the plain run also repeats the command-line
# cases under valgrind), the over-4-GiB case, a short fuzz run, the Windows
# build under Wine, the 32-bit x86, ARM and s390x builds, and the packages.
# Run it as root: the package check installs the Debian package with apt-get,
# and removes it afterwards.
#
# Every step runs, whatever the steps before it did; at the end a table
# gives each step's outcome and time, and the script fails if any step
# failed. --stop-early stops at the first step that fails instead, for a
# quick loop while working.
#
#   tests/all.sh [--stop-early]
set -euo pipefail
cd "$(dirname "$0")/.."

stop_early=no
case "${1:-}" in
  --stop-early) stop_early=yes ;;
  "") ;;
  *)
    echo "usage: tests/all.sh [--stop-early]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -ne 0 ]; then
  echo "tests/all.sh: run as root: the package check installs the Debian package with apt-get and removes it" >&2
  exit 1
fi
# The large-file case writes a data file and a result of over 4 GiB each:
# kept in memory where it has room for them, as it is quicker than disk.
export PADWEAVE_LARGE_TESTS=1
if [ -z "${TMPDIR:-}" ] && [ "$(df --output=avail -k /dev/shm 2>/dev/null | tail -n 1)" -gt $((12 << 20)) ] 2>/dev/null; then
  export TMPDIR=/dev/shm
fi

# At the end, passed or not: each step's outcome and time, and the test
# cases skipped, each with its reason.
took=()
skips=()
failed=()
current=
finished=no
summary() {
  local status=$?
  echo
  printf '%-8s %6s  %s\n' outcome time step
  printf '%s\n' "${took[@]}"
  # A run stopped from outside (a signal) ends in the middle of a step.
  if [ -n "$current" ]; then
    printf '%-8s %6s  %s\n' stopped - "$current"
  fi
  [ ${#skips[@]} -eq 0 ] || printf '%s\n' "${skips[@]}"
  if [ $status -eq 0 ] && [ "$finished" = yes ] && [ ${#failed[@]} -eq 0 ]; then
    echo "tests/all.sh: every step passed"
  else
    [ $status -ne 0 ] || status=1
    echo "tests/all.sh: FAILED (status $status)${failed[*]:+: ${failed[*]}}"
    exit $status
  fi
}
trap summary EXIT
# step NAME BUILD_DIR COMMAND...: runs one step; BUILD_DIR is where its last
# ctest run kept its log ("-" for none).
step() {
  local name=$1 build=$2 start=$SECONDS status=0
  shift 2
  current=$name
  "$@" || status=$?
  current=
  if [ $status -eq 0 ]; then
    took+=("$(printf '%-8s %4d s  %s' passed $((SECONDS - start)) "$name")")
  else
    took+=("$(printf '%-8s %4d s  %s (status %d)' FAILED $((SECONDS - start)) "$name" $status)")
    failed+=("$name")
  fi
  if [ "$build" != - ] && [ -d "$build" ]; then
    while IFS= read -r line; do skips+=("$name: $line"); done < <(tests/skipped.sh "$build")
  fi
  if [ $status -ne 0 ] && [ "$stop_early" = yes ]; then
    exit $status
  fi
}
step style - tests/style.sh
step default build/default cmake --workflow --preset default
step arrangements - tests/explore_arrangements.py --program build/default/padweave
step asan build/asan cmake --workflow --preset asan
step fuzz - fuzz/run.sh 60
step windows build/default tests/windows.sh
step architectures - tests/architectures.sh
step package - tests/package.sh
finished=yes
