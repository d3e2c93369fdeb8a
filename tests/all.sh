#!/usr/bin/env bash
# Everything CI checks, once the packages that .ci/run installs are there:
# style, every test (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer; the plain run also repeats the command-line
# cases under valgrind), the over-4-GiB case, a short fuzz run, the Windows
# build under Wine, the 32-bit x86, ARM and s390x builds, and the packages.
# Run it as root: the package check installs the Debian package with apt-get,
# and removes it afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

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

# At the end, passed or not: each step's time, the step that failed, and the
# test cases skipped, each with its reason. The first step that fails ends
# the run.
took=()
skips=()
current=
finished=no
summary() {
  local status=$?
  echo
  printf '%s\n' "${took[@]}"
  [ ${#skips[@]} -eq 0 ] || printf '%s\n' "${skips[@]}"
  # A run stopped from outside (a signal) ends in the middle of a step.
  if [ -n "$current" ]; then
    echo "      stopped during: $current"
  fi
  if [ $status -eq 0 ] && [ "$finished" = yes ]; then
    echo "tests/all.sh: every step passed"
  else
    [ $status -ne 0 ] || status=1
    echo "tests/all.sh: FAILED (status $status)"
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
  took+=("$(printf '%4d s  %s' $((SECONDS - start)) "$name")")
  if [ "$build" != - ]; then
    while IFS= read -r line; do skips+=("$name: $line"); done < <(tests/skipped.sh "$build")
  fi
  if [ $status -ne 0 ]; then
    took+=("      step failed: $name (status $status)")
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
