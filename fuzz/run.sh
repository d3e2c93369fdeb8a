#!/usr/bin/env bash
# Builds the fuzzer and runs it for SECONDS (default 60), starting from the
# seed corpus in fuzz/corpus. New inputs go to a scratch corpus, so the
# repository stays as it was; an input that fails is kept in build/fuzz.
#
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

cmake --preset fuzz
cmake --build --preset fuzz
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
build/fuzz/fuzz/padweave_fuzzer -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build/fuzz/ "$corpus" fuzz/corpus
