#!/usr/bin/env bash
# Measures padweave, optimised as in the release preset (the bench preset adds
# the baselines), against plain copies of the same file and against the least
# loop that reads a codebook, in one run on the same files, and prints for each
# comparison "A vs B" the median of the pairwise time ratios A / B: each runs
# as alternating pairs A B, B A, ... after a warm-up, so that drift in the
# machine's speed hits both sides alike.
#
#   bench/run.sh [DATA_MIB]     default 512; PAIRS=21 and BYTEWISE_MIB=4 by environment
#
# PADWEAVE=PATH measures another build of the program instead (the release's
# static one, say) against the same baselines.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
data_mib=${1:-512}
pairs=${PAIRS:-21}
bytewise_mib=${BYTEWISE_MIB:-4}
mib=$((1024 * 1024))

cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
padweave=$(realpath "${PADWEAVE:-$root/build/bench/padweave}")
bytewise=$root/build/bench/bench/padweave_bytewise
tworead=$root/build/bench/bench/padweave_tworead

work=$(mktemp -d /dev/shm/padweave-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((data_mib * mib)) /dev/urandom >data
head -c $((4 * mib)) data >data4m
head -c $((bytewise_mib * mib)) data >small
head -c 3 /dev/urandom >key3
head -c $((mib + 3)) /dev/urandom >key1m3
head -c $((data_mib * mib * 3 / 2)) /dev/urandom >keybig

# Each run writes a new file: freeing the last run's 512 MiB on truncation
# would be timed too, and its cost varies widely from run to run.
nanoseconds() {
  local start end
  rm -f out ref
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $((end - start))
}

# quantile Q: the Q-quantile (0.5 for the median) of the numbers on stdin.
quantile() {
  sort -g | awk -v q="$1" '{ v[NR] = $1 } END {
    p = 1 + q * (NR - 1); i = int(p); print (i < NR) ? v[i] + (p - i) * (v[i + 1] - v[i]) : v[NR] }'
}

# compare LABEL "command A" "command B"
compare() {
  local label=$1 a=$2 b=$3 ratios="" times_a="" times_b="" ta tb
  eval "$a" >/dev/null
  eval "$b" >/dev/null
  for pair in $(seq "$pairs"); do
    # Every other pair runs B first, so that a slowdown that recurs with the
    # rhythm of the runs does not always hit the same side.
    if ((pair % 2)); then
      ta=$(nanoseconds eval "$a")
      tb=$(nanoseconds eval "$b")
    else
      tb=$(nanoseconds eval "$b")
      ta=$(nanoseconds eval "$a")
    fi
    ratios+="$(awk -v a="$ta" -v b="$tb" 'BEGIN { print a / b }')"$'\n'
    times_a+="$ta"$'\n'
    times_b+="$tb"$'\n'
  done
  printf '%-48s %7.3f  %5.2f-%-5.2f %9.3f s %9.3f s\n' "$label" \
    "$(printf '%s' "$ratios" | quantile 0.5)" \
    "$(printf '%s' "$ratios" | quantile 0.25)" "$(printf '%s' "$ratios" | quantile 0.75)" \
    "$(printf '%s' "$times_a" | quantile 0.5 | awk '{ print $1 / 1e9 }')" \
    "$(printf '%s' "$times_b" | quantile 0.5 | awk '{ print $1 / 1e9 }')"
}

peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

echo "padweave benchmark: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "data: $data_mib MiB of random bytes in /dev/shm; median and quartiles of $pairs pairwise ratios after a warm-up"
echo
printf '%-48s %7s  %-11s %11s %11s\n' "A vs B" "A / B" "quartiles" "A" "B"
dd_copy="dd if=data of=out bs=256K status=none"
compare "padweave 3-byte codebook vs dd bs=256K" "$padweave data key3 out" "$dd_copy"
compare "padweave 1 MiB + 3 codebook vs dd bs=256K" "$padweave data key1m3 out" "$dd_copy"
compare "padweave 1.5 x data codebook vs dd bs=256K" "$padweave data keybig out" "$dd_copy"
# A codebook as long as the data is read through the kernel beside it: the
# least that can cost is a loop that reads a data block and a key block.
compare "padweave 1.5 x data codebook vs two reads" "$padweave data keybig out" "$tworead data keybig out"
compare "padweave 3-byte codebook vs cat" "$padweave data key3 out" "cat data >out"
# A codebook that is streamed is read once more through the kernel: the cost
# of that read alone, as a share of the copy, is the least it can add.
compare "dd read only vs dd bs=256K" "dd if=data of=/dev/null bs=256K status=none" "$dd_copy"
compare "bytewise vs padweave, 3-byte, $bytewise_mib MiB" "$bytewise small key3 ref" "$padweave small key3 out"
compare "bytewise vs padweave, 1 MiB + 3, $bytewise_mib MiB" "$bytewise small key1m3 ref" "$padweave small key1m3 out"
for key in key3 key1m3 keybig; do
  "$bytewise" small $key ref
  "$padweave" small $key out >/dev/null
  cmp out ref
done
"$tworead" data keybig ref
"$padweave" data keybig out >/dev/null
cmp out ref
echo "(the bytewise outputs are identical to padweave's for each codebook, and so is the two-read loop's)"
echo
echo "peak resident memory, KiB (/usr/bin/time -f %M):"
rss() { printf '  %-44s %6s\n' "$1" "$(peak_kib "${@:2}")"; }
rss "padweave, 4 MiB data, 3-byte codebook" "$padweave" data4m key3 out
rss "padweave, $data_mib MiB data, 3-byte codebook" "$padweave" data key3 out
rss "padweave, 4 MiB data, 1.5 x $data_mib MiB codebook" "$padweave" data4m keybig out
rss "padweave, $data_mib MiB data, 1.5 x data codebook" "$padweave" data keybig out
rss "dd bs=256K, $data_mib MiB" dd if=data of=out bs=256K status=none
