#!/usr/bin/env bash
# Times the work tree's download and serve against an earlier commit's, in
# interleaved pairs over 127.0.0.1, so that a change's cost shows as a ratio
# taken within each pair rather than as two timings minutes apart on a
# shared machine.
#
#   bash bench/versus.sh REV          # e.g. bash bench/versus.sh main~3
#
# Builds both in Release (REV from `git archive`, the work tree untouched),
# starts one serve of each on loopback, and for each protocol runs PAIRS
# pairs: a download from each build, in an order that alternates from pair
# to pair, every copy compared with the served file. For each pair it takes
# the ratio of speeds (ours / REV's) and of CPU seconds per GiB (client and
# server, user+sys), and prints the medians with their range.
#
# Settings (environment variables):
#   SIZE_MIB=64   the served file's size
#   PAIRS=9       pairs per protocol
#   PROTOCOLS="selective_repeat stop_and_wait"
set -euo pipefail

rev=${1:?usage: bash bench/versus.sh REV}
SIZE_MIB=${SIZE_MIB:-64}
PAIRS=${PAIRS:-9}
PROTOCOLS=${PROTOCOLS:-"selective_repeat stop_and_wait"}

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/ft-versus.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

short=$(git -C "$root" rev-parse --short "$rev")
echo "building the work tree and $short (Release)" >&2
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DFT_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target download serve >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }
mkdir -p "$work/base/src"
git -C "$root" archive "$short" | tar -x -C "$work/base/src"
cmake -S "$work/base/src" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release -DFT_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/base/build" -j"$(nproc)" --target download serve >"$work/build.log" 2>&1 ||
  { cat "$work/build.log" >&2; exit 1; }

declare -A DOWNLOAD=([new]=$root/build-bench/app/download [old]=$work/base/build/app/download)
declare -A SERVE=([new]=$root/build-bench/app/serve [old]=$work/base/build/app/serve)
declare -A PORT=([new]=47311 [old]=47312) PID=()

mkdir -p "$work/srv" "$work/dl"
head -c $((SIZE_MIB << 20)) /dev/urandom >"$work/srv/f.bin"
bytes=$((SIZE_MIB << 20))

for side in new old; do
  "${SERVE[$side]}" -d "$work/srv" -p "${PORT[$side]}" -q >"$work/serve-$side.log" 2>&1 &
  PID[$side]=$!
  pids+=("$!")
done
for side in new old; do
  for _ in $(seq 50); do
    [ -n "$(ss -Hlun "sport = :${PORT[$side]}")" ] && break
    sleep 0.1
  done
done

# CPU seconds (user+sys) a process has used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

# run SIDE PROTOCOL: prints "seconds client_cpu server_cpu" for one download.
run() {
  local side=$1 protocol=$2 before after out start end
  before=$(cpu_of "${PID[$side]}")
  rm -f "$work/dl/f.bin"
  start=$EPOCHREALTIME
  out=$(/usr/bin/time -f "%U %S" "${DOWNLOAD[$side]}" -q -p "${PORT[$side]}" -r "$protocol" -n f.bin \
    -d "$work/dl" 2>&1 >/dev/null | tail -1)
  end=$EPOCHREALTIME
  after=$(cpu_of "${PID[$side]}")
  cmp -s "$work/srv/f.bin" "$work/dl/f.bin" || { echo "versus: $side $protocol: the copy differs" >&2; exit 1; }
  # CPU times tick in hundredths: half a tick stands for none, so a ratio never divides by zero.
  awk -v o="$out" -v b="$before" -v a="$after" -v s="$start" -v e="$end" 'BEGIN{
    split(o, f, " "); c = f[1] + f[2]; d = a - b
    print e - s, (c > 0 ? c : 0.005), (d > 0 ? d : 0.005)}'
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
range() { sort -g | awk 'NR == 1 {lo = $1} {hi = $1} END {printf "%.2f–%.2f", lo, hi}'; }

echo "Work tree ($(git -C "$root" rev-parse --short HEAD)$( [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ] && echo ", with changes")) against $short: $PAIRS interleaved pairs of $SIZE_MIB MiB downloads per protocol over 127.0.0.1."
echo
echo "| protocol | speed, ours / $short (median, range) | client CPU s/GiB, ours / $short | serve CPU s/GiB, ours / $short | MB/s ours, $short (medians) |"
echo "|---|---:|---:|---:|---:|"
for protocol in $PROTOCOLS; do
  : >"$work/pairs"
  for ((i = 0; i < PAIRS; i++)); do
    if ((i % 2)); then order="old new"; else order="new old"; fi
    declare -A r=()
    for side in $order; do r[$side]=$(run "$side" "$protocol"); done
    # speed ratio, client CPU ratio, server CPU ratio, MB/s new, MB/s old
    awk -v n="${r[new]}" -v o="${r[old]}" -v b="$bytes" 'BEGIN{
      split(n, N, " "); split(o, O, " ");
      print O[1] / N[1], N[2] / O[2], N[3] / O[3], b / N[1] / 1e6, b / O[1] / 1e6, N[2], O[2], N[3], O[3]}' >>"$work/pairs"
  done
  gib=$(awk -v b="$bytes" 'BEGIN{print b / 2^30}')
  printf '| %s | %.2f (%s) | %.2f (%.2f against %.2f) | %.2f (%.2f against %.2f) | %.0f, %.0f |\n' "$protocol" \
    "$(cut -d' ' -f1 "$work/pairs" | median)" "$(cut -d' ' -f1 "$work/pairs" | range)" \
    "$(cut -d' ' -f2 "$work/pairs" | median)" \
    "$(cut -d' ' -f6 "$work/pairs" | median | awk -v g="$gib" '{print $1 / g}')" \
    "$(cut -d' ' -f7 "$work/pairs" | median | awk -v g="$gib" '{print $1 / g}')" \
    "$(cut -d' ' -f3 "$work/pairs" | median)" \
    "$(cut -d' ' -f8 "$work/pairs" | median | awk -v g="$gib" '{print $1 / g}')" \
    "$(cut -d' ' -f9 "$work/pairs" | median | awk -v g="$gib" '{print $1 / g}')" \
    "$(cut -d' ' -f4 "$work/pairs" | median)" "$(cut -d' ' -f5 "$work/pairs" | median)"
done
