#!/usr/bin/env bash
# Builds and tests padweave for the other architectures Debian ships, one leg
# each (all four unless named): i386 natively, with every test; arm64, armhf
# and s390x (big-endian) under qemu-user, with the unit tests and the
# command-line cases run against their program. PADWEAVE_LARGE_TESTS=1 adds
# the over-4-GiB case on i386 and armhf, the 32-bit legs, where it matters
# most; under emulation it took 4 to 9 s on armhf in the runs measured.
set -euo pipefail
cd "$(dirname "$0")/.."

legs=("$@")
[ ${#legs[@]} -gt 0 ] || legs=(i386 arm64 armhf s390x)
large=${PADWEAVE_LARGE_TESTS:-0}

# The command-line cases are run by the test runner of the default build.
cmake --preset default >/dev/null
cmake --build --preset default

report=()
for leg in "${legs[@]}"; do
  start=$SECONDS
  case $leg in
    i386) emulator= ;;
    arm64) emulator=qemu-aarch64 ;;
    armhf) emulator=qemu-arm ;;
    s390x) emulator=qemu-s390x ;;
    *) echo "tests/architectures.sh: no leg $leg (i386, arm64, armhf, s390x)" >&2; exit 2 ;;
  esac
  leg_large=$large
  [ "$leg" = i386 ] || [ "$leg" = armhf ] || leg_large=0
  PADWEAVE_LARGE_TESTS=$leg_large cmake --workflow --preset "$leg"
  skipped=$(tests/skipped.sh "build/$leg")
  if [ -n "$emulator" ]; then
    PADWEAVE_BINARY=$PWD/build/$leg/padweave PADWEAVE_COMMAND_PREFIX=$emulator \
      PADWEAVE_LARGE_TESTS=$leg_large ctest --preset default --tests-regex 'CommandLine|LargeFile'
    skipped+=$'\n'$(tests/skipped.sh build/default)
  fi
  report+=("$leg: passed in $((SECONDS - start)) s")
  while IFS= read -r line; do
    [ -z "$line" ] || report+=("  $line")
  done <<<"$skipped"
done
printf '%s\n' "${report[@]}"
