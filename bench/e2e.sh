#!/usr/bin/env bash
# End-to-end comparison of `download`/`serve` with the TFTP tools a user would
# otherwise pick (atftp/atftpd and tftp-hpa/tftpd-hpa from Debian).
#
# Run by hand, as root, from anywhere in the repository (never in CI):
#
#   bash bench/e2e.sh
#
# It installs what is missing, builds the project in Release (build-bench/),
# times every download with hyperfine over 127.0.0.1, checks every download
# byte for byte, runs the machine's own limit program (../shared/limits/shape.c)
# and a system-call timing (bench/syscost.c) in the same run, then repeats the
# comparison across a veth pair between two network namespaces, first without
# loss and then with 1 % and 5 % random UDP loss each way (when `ip netns` and
# nftables work here), counting the bytes `serve` puts on the wire against
# the file's size at each loss level. It prints the tables and writes them into
# docs/performance.md, between the "e2e:begin" and "e2e:end" markers.
#
# Settings (environment variables):
#   SIZE_MIB=64        size of the loopback test file
#   RUNS=5 WARMUP=1    hyperfine runs per tool over loopback
#   LOSS=1             0 skips the lossy-link comparison
#   LOSS_PCTS="1 5"    loss levels, in percent each way (stop-and-wait and
#                      atftp run at the first only: at 5 % a run takes minutes)
#   WIRE_RUNS=3        downloads per loss level whose bytes on the wire count
#   LOSS_SIZE_MIB=8    size of the lossy-link test file
#   LOSS_RUNS=5        hyperfine runs per tool on the lossy link (no warm-up)
#   LOSS_TIMEOUT=90    seconds after which one lossy-link run is killed
#   BASELINE_REVS=""   earlier commits to time beside the work tree, e.g.
#                      "c13c43d" (built from `git archive`, the tree untouched)
#   LOAD_MAX=0.7       wait (at most LOAD_WAIT seconds) for the 1-minute load
#   LOAD_WAIT=300      average to drop under LOAD_MAX before timing
#   OTHER_MAX=0.3      time a tool again (RETRIES=2 times at most) when other
#                      programs kept more than this many CPUs busy meanwhile
#   CONTENDED=1        0 skips the loopback runs beside a CPU-bound program
#   MICRO=1            0 skips the microbenchmarks
#   SHAPE_RUNS=3       runs of each limit program (shape.c: batch, batchspin
#                      and gso with a window of 16, spin lock-step)
#   CLIENTS="1 4 8"    numbers of selective-repeat clients of one serve at once
#   SHAPE_SRC=../shared/limits/shape.c  the machine's own limit program
#   OUT=docs/performance.md
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

SIZE_MIB=${SIZE_MIB:-64}
RUNS=${RUNS:-5}
WARMUP=${WARMUP:-1}
LOSS=${LOSS:-1}
LOSS_SIZE_MIB=${LOSS_SIZE_MIB:-8}
LOSS_RUNS=${LOSS_RUNS:-5}
LOSS_TIMEOUT=${LOSS_TIMEOUT:-90}
LOSS_PCTS=${LOSS_PCTS:-1 5}
WIRE_RUNS=${WIRE_RUNS:-3}
BASELINE_REVS=${BASELINE_REVS:-}
LOAD_MAX=${LOAD_MAX:-0.7}
LOAD_WAIT=${LOAD_WAIT:-300}
MICRO=${MICRO:-1}
CONTENDED=${CONTENDED:-1}
OTHER_MAX=${OTHER_MAX:-0.3}
RETRIES=${RETRIES:-2}
OUT=${OUT:-$root/docs/performance.md}
SHAPE_RUNS=${SHAPE_RUNS:-3}
SHAPE_SRC=${SHAPE_SRC:-$root/../shared/limits/shape.c}

NS_SRV=ftbench-srv
NS_CLI=ftbench-cli
ADDR_SRV=10.201.0.1
ADDR_CLI=10.201.0.2

log() { printf '\n== %s\n' "$*" >&2; }
die() { printf 'e2e: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root (installs packages, starts TFTP servers, creates namespaces)"

# ---------------------------------------------------------------------------
# Clean-up: every process this script starts is recorded by its PID.
work=$(mktemp -d /tmp/ft-e2e.XXXXXX)
chmod 755 "$work"
pids=()
netns_made=0
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  if [ "$netns_made" = 1 ]; then
    ip netns del "$NS_SRV" 2>/dev/null || true
    ip netns del "$NS_CLI" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

stop_pid() {  # stop_pid PID: stop one server this script started
  local p=$1 q i keep=()
  kill "$p" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for q in "${pids[@]}"; do [ "$q" = "$p" ] || keep+=("$q"); done
  pids=("${keep[@]}")
}

# ---------------------------------------------------------------------------
log "packages"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
apt_updated=0
apt_install() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}" >&2
  if [ "$apt_updated" = 0 ]; then apt-get update -qq; apt_updated=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}
# Unpacks a Debian package without installing it; prints the folder.
apt_unpack() {
  local pkg=$1 dir="$work/pkg-$1"
  mkdir -p "$dir"
  if [ "$apt_updated" = 0 ]; then apt-get update -qq; apt_updated=1; fi
  (cd "$dir" && apt-get download -qq -o APT::Sandbox::User=root "$pkg" >&2)
  dpkg -x "$dir"/"$pkg"_*.deb "$dir/root"
  echo "$dir"
}
deb_version() {  # deb_version PKG [DEB]
  if [ $# -gt 1 ]; then dpkg-deb -f "$2" Version; else dpkg-query -W -f='${Version}' "$1"; fi
}

bash scripts/deps.sh >&2
apt_install hyperfine atftp tftp-hpa time jq iproute2 procps gcc
[ "$MICRO" = 1 ] && apt_install libbenchmark-dev

# atftpd and tftpd-hpa conflict as packages: whichever is installed stays, the
# other is unpacked into a temporary folder. With neither, atftpd is installed.
if installed tftpd-hpa && ! installed atftpd; then
  ATFTPD_DIR=$(apt_unpack atftpd)
  ATFTPD=$ATFTPD_DIR/root/usr/sbin/atftpd
  ATFTPD_VERSION="$(deb_version atftpd "$ATFTPD_DIR"/atftpd_*.deb) (unpacked)"
  IN_TFTPD=/usr/sbin/in.tftpd
  TFTPD_HPA_VERSION=$(deb_version tftpd-hpa)
else
  apt_install atftpd
  ATFTPD=/usr/sbin/atftpd
  ATFTPD_VERSION=$(deb_version atftpd)
  HPA_DIR=$(apt_unpack tftpd-hpa)
  IN_TFTPD=$HPA_DIR/root/usr/sbin/in.tftpd
  TFTPD_HPA_VERSION="$(deb_version tftpd-hpa "$HPA_DIR"/tftpd-hpa_*.deb) (unpacked)"
fi
ATFTP_VERSION=$(deb_version atftp)
TFTP_HPA_VERSION=$(deb_version tftp-hpa)
HYPERFINE_VERSION=$(hyperfine --version | awk '{print $2}')
TIME=/usr/bin/time

# ---------------------------------------------------------------------------
log "build (Release, build-bench/)"
bench_opt=OFF
[ "$MICRO" = 1 ] && bench_opt=ON
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DFT_BUILD_TESTS=OFF \
  -DFT_BUILD_BENCH=$bench_opt >/dev/null
targets=(download serve)
[ "$MICRO" = 1 ] && targets+=(ft_micro_bench)
cmake --build "$root/build-bench" -j"$(nproc)" --target "${targets[@]}" >/dev/null
DOWNLOAD=$root/build-bench/app/download
SERVE=$root/build-bench/app/serve
COMMIT=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
DIRTY=""
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  DIRTY=" (with uncommitted changes in the work tree)"
fi

# The machine's own limit: two minimal processes exchanging our datagram
# shapes. And what one system call costs here (bench/syscost.c), since every
# datagram costs some.
SHAPE=""
if [ -f "$SHAPE_SRC" ]; then
  gcc -O2 -o "$work/shape" "$SHAPE_SRC"
  SHAPE=$work/shape
fi
gcc -O2 -o "$work/syscost" "$root/bench/syscost.c"

# Earlier commits, for before/after figures: exported with `git archive`.
declare -A BASE_DOWNLOAD BASE_SERVE
for rev in $BASELINE_REVS; do
  log "build $rev (Release, from git archive)"
  short=$(git -C "$root" rev-parse --short "$rev")
  mkdir -p "$work/rev-$short/src"
  git -C "$root" archive "$short" | tar -x -C "$work/rev-$short/src"
  cmake -S "$work/rev-$short/src" -B "$work/rev-$short/build" -DCMAKE_BUILD_TYPE=Release \
    -DFT_BUILD_TESTS=OFF -DFT_BUILD_BENCH=OFF >/dev/null
  cmake --build "$work/rev-$short/build" -j"$(nproc)" --target download serve >/dev/null
  BASE_DOWNLOAD[$short]=$work/rev-$short/build/app/download
  BASE_SERVE[$short]=$work/rev-$short/build/app/serve
done

# ---------------------------------------------------------------------------
# Helpers.

# A UDP port on which nothing listens, from $1 upwards (bounded scan).
free_port() {
  local p=$1 i
  for ((i = 0; i < 500; i++, p++)); do
    if [ -z "$(ss -Hlun "sport = :$p" 2>/dev/null)" ]; then echo "$p"; return 0; fi
  done
  die "no free UDP port from $1"
}
# wait_listening NETNS PORT: until a UDP socket is bound to PORT (5 s at most).
wait_listening() {
  local ns=$1 port=$2 i
  for ((i = 0; i < 50; i++)); do
    if [ -n "$ns" ]; then
      [ -n "$(ip netns exec "$ns" ss -Hlun "sport = :$port")" ] && return 0
    else
      [ -n "$(ss -Hlun "sport = :$port")" ] && return 0
    fi
    sleep 0.1
  done
  die "nothing listens on UDP port $port"
}
# CPU seconds (user+sys, threads and waited-for children) of a process.
proc_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15 + $16 + $17) / hz}' "/proc/$1/stat"
}
load1() { cut -d' ' -f1 /proc/loadavg; }
wait_for_quiet() {
  local waited=0
  while awk -v l="$(load1)" -v m="$LOAD_MAX" 'BEGIN{exit !(l > m)}' && ((waited < LOAD_WAIT)); do
    echo "load $(load1) > $LOAD_MAX: waiting (${waited}s of ${LOAD_WAIT}s)" >&2
    sleep 15
    waited=$((waited + 15))
  done
}
mb() { awk -v b="$1" 'BEGIN{printf "%.1f", b / 1e6}'; }

# One row of results is kept in these arrays, keyed by an id.
declare -A R_TOOL R_OPTS R_MEDIAN R_MIN R_MAX R_CPU R_RSS R_SRVCPU R_NOTE R_BYTES R_OTHER
rows=()
loss_rows=()

# sample_children PID OUT FLAG: while FLAG exists (20 minutes at most), notes
# every 50 ms the CPU ticks of each child of PID. in.tftpd serves each transfer
# from a child that it never waits for, so the child's time never reaches the
# listener's counters; the last sample of each child stands for it.
sample_children() {
  local pid=$1 out=$2 flag=$3 i=0 c line kids f
  while [ -e "$flag" ] && ((i++ < 24000)); do
    kids=()
    read -r -a kids <"/proc/$pid/task/$pid/children" 2>/dev/null || true
    for c in "${kids[@]}"; do
      line=$(<"/proc/$c/stat") 2>/dev/null || continue
      read -r -a f <<<"${line##*) }"
      echo "$c $((f[11] + f[12] + f[13] + f[14]))" >>"$out"
    done
    sleep 0.05
  done
}
child_ticks() { awk '{t[$1] = $2} END {s = 0; for (k in t) s += t[k]; print s}' "$1"; }

# CPU time, in clock ticks, that all CPUs spent busy since boot.
busy_ticks() { awk '/^cpu / {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }

# bench ID NETNS BYTES SERVER_PID OUTFILE REFERENCE RUNS WARMUP -- COMMAND...
# Times COMMAND with hyperfine (inside NETNS when given), checks OUTFILE against
# REFERENCE after the runs, then runs it once more under /usr/bin/time -v.
# Other programs on this 2-CPU machine change the results (a lock-step
# exchange whose two ends share a CPU wakes its peer far faster), so the CPU
# time spent outside the client and the server during the runs is measured;
# when it exceeds OTHER_MAX CPUs the tool is timed again after a quiet spell,
# up to RETRIES times.
bench() {
  local id=$1 ns=$2 bytes=$3 spid=$4 outfile=$5 ref=$6 runs=$7 warmup=$8
  shift 9
  local cmd=("$@") nsexec=() json="$work/hf-$id.json" tv="$work/time-$id.txt" quoted
  local cpu0 cpu1 busy0 busy1 t0 t1 attempt ok sampler=
  [ -n "$ns" ] && nsexec=(ip netns exec "$ns")
  quoted=$(printf '%q ' "${cmd[@]}")
  R_BYTES[$id]=$bytes
  for ((attempt = 0; attempt <= RETRIES; attempt++)); do
    ((attempt == 0)) || { echo "$id: other programs used ${R_OTHER[$id]} CPUs meanwhile; again" >&2; wait_for_quiet; }
    log "$id: ${cmd[*]}"
    rm -f "$outfile"
    : >"$work/children-$id"
    if [ "$spid" = "${FORKING_SERVER:-}" ]; then
      touch "$work/sampling"
      sample_children "$spid" "$work/children-$id" "$work/sampling" &
      sampler=$!
    fi
    cpu0=$(proc_cpu "$spid")
    busy0=$(busy_ticks)
    t0=$(date +%s.%N)
    ok=1
    "${nsexec[@]}" hyperfine -N --style basic --runs "$runs" --warmup "$warmup" \
      --export-json "$json" --command-name "$id" "$quoted" >&2 || ok=0
    sleep 0.3  # the server's side of the last transfer winds down
    t1=$(date +%s.%N)
    busy1=$(busy_ticks)
    cpu1=$(proc_cpu "$spid")
    if [ -n "$sampler" ]; then
      rm -f "$work/sampling"
      wait "$sampler" || true
      sampler=
      cpu1=$(awk -v c="$cpu1" -v t="$(child_ticks "$work/children-$id")" -v hz="$(getconf CLK_TCK)" \
        'BEGIN{printf "%.2f", c + t / hz}')
    fi
    if [ "$ok" = 0 ]; then
      R_NOTE[$id]="failed (a run exited non-zero or timed out)"
      R_MEDIAN[$id]=""
      return 0
    fi
    R_SRVCPU[$id]=$(awk -v a="$cpu0" -v b="$cpu1" -v n=$((runs + warmup)) -v by="$bytes" \
      'BEGIN{printf "%.2f", (b - a) * 1000 / (n * by / 1e6)}')
    R_OTHER[$id]=$(awk -v b0="$busy0" -v b1="$busy1" -v hz="$(getconf CLK_TCK)" -v t0="$t0" -v t1="$t1" \
      -v s0="$cpu0" -v s1="$cpu1" -v n=$((runs + warmup)) \
      -v c="$(jq '.results[0].user + .results[0].system' "$json")" \
      'BEGIN{o = ((b1 - b0) / hz - (s1 - s0) - n * c) / (t1 - t0); if (o < 0) o = 0; printf "%.2f", o}')
    awk -v o="${R_OTHER[$id]}" -v m="$OTHER_MAX" 'BEGIN{exit !(o <= m)}' && break
  done
  if ! cmp -s "$outfile" "$ref"; then
    die "$id: the downloaded file differs from the served one"
  fi
  R_MEDIAN[$id]=$(jq '.results[0].median' "$json")
  R_MIN[$id]=$(jq '.results[0].min' "$json")
  R_MAX[$id]=$(jq '.results[0].max' "$json")
  rm -f "$outfile"
  if ! "${nsexec[@]}" "$TIME" -v -o "$tv" "${cmd[@]}" >/dev/null 2>&1; then
    die "$id: the run under /usr/bin/time failed"
  fi
  cmp -s "$outfile" "$ref" || die "$id: the downloaded file differs from the served one (timed run)"
  R_CPU[$id]=$(awk -F': ' -v by="$bytes" '
    /User time \(seconds\)/ {u = $2} /System time \(seconds\)/ {s = $2}
    END {printf "%.2f", (u + s) * 1000 / (by / 1e6)}' "$tv")
  R_RSS[$id]=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$tv")
  echo "$id: median $(jq -r '.results[0].median' "$json") s, other programs ${R_OTHER[$id]} CPUs, check OK" >&2
}
mbps() { awk -v b="${R_BYTES[$1]}" -v t="$2" 'BEGIN{if (t == "") print ""; else printf "%.1f", b / 1e6 / t}'; }
ratio() {  # speed of $1 divided by speed of $2
  local a=${R_MEDIAN[$1]:-} b=${R_MEDIAN[$2]:-}
  if [ -z "$a" ] || [ -z "$b" ]; then echo "n/a"; return; fi
  awk -v a="$a" -v b="$b" -v ba="${R_BYTES[$1]}" -v bb="${R_BYTES[$2]}" \
    'BEGIN{printf "%.2f", (ba / a) / (bb / b)}'
}

# ---------------------------------------------------------------------------
log "files"
mkdir -p "$work/srv" "$work/dl"
chmod 755 "$work/srv" "$work/dl"
head -c $((SIZE_MIB << 20)) /dev/urandom >"$work/srv/data.bin"
chmod 644 "$work/srv/data.bin"
REF=$work/srv/data.bin
BYTES=$((SIZE_MIB << 20))

log "servers on 127.0.0.1"
P_OURS=$(free_port 47100)
# Room for the concurrent clients, all from 127.0.0.1.
"$SERVE" -d "$work/srv" -p "$P_OURS" -q --max-per-client 64 >"$work/serve.log" 2>&1 &
PID_OURS=$!
pids+=("$PID_OURS")
wait_listening "" "$P_OURS"

P_ATFTPD=$(free_port $((P_OURS + 1)))
"$ATFTPD" --daemon --no-fork --port "$P_ATFTPD" --bind-address 127.0.0.1 --logfile - \
  "$work/srv" >"$work/atftpd.log" 2>&1 &
PID_ATFTPD=$!
pids+=("$PID_ATFTPD")
wait_listening "" "$P_ATFTPD"

P_HPA=$(free_port $((P_ATFTPD + 1)))
"$IN_TFTPD" --listen --foreground --address "127.0.0.1:$P_HPA" --secure "$work/srv" \
  >"$work/tftpd-hpa.log" 2>&1 &
PID_HPA=$!
pids+=("$PID_HPA")
wait_listening "" "$P_HPA"

declare -A BASE_PID BASE_PORT
for short in "${!BASE_SERVE[@]}"; do
  BASE_PORT[$short]=$(free_port $((P_HPA + 1)))
  "${BASE_SERVE[$short]}" -d "$work/srv" -p "${BASE_PORT[$short]}" -q >"$work/serve-$short.log" 2>&1 &
  BASE_PID[$short]=$!
  pids+=("${BASE_PID[$short]}")
  wait_listening "" "${BASE_PORT[$short]}"
done

wait_for_quiet
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

DL=$work/dl
bench ours-sr "" "$BYTES" "$PID_OURS" "$DL/sr/data.bin" "$REF" "$RUNS" "$WARMUP" -- \
  "$DOWNLOAD" -q -r selective_repeat -p "$P_OURS" -d "$DL/sr" -n data.bin
R_TOOL[ours-sr]="download → serve"; R_OPTS[ours-sr]='`-r selective_repeat` (window 16, 1400-byte payload)'
rows+=(ours-sr)

bench ours-snw "" "$BYTES" "$PID_OURS" "$DL/snw/data.bin" "$REF" "$RUNS" "$WARMUP" -- \
  "$DOWNLOAD" -q -r stop_and_wait -p "$P_OURS" -d "$DL/snw" -n data.bin
R_TOOL[ours-snw]="download → serve"; R_OPTS[ours-snw]='`-r stop_and_wait` (1400-byte payload)'
rows+=(ours-snw)

for short in $(printf '%s\n' "${!BASE_SERVE[@]}" | sort); do
  bench "rev-$short-sr" "" "$BYTES" "${BASE_PID[$short]}" "$DL/rev-$short-sr/data.bin" "$REF" "$RUNS" "$WARMUP" -- \
    "${BASE_DOWNLOAD[$short]}" -q -r selective_repeat -p "${BASE_PORT[$short]}" -d "$DL/rev-$short-sr" -n data.bin
  R_TOOL[rev-$short-sr]="download → serve at $short"; R_OPTS[rev-$short-sr]='`-r selective_repeat`'
  rows+=("rev-$short-sr")
  bench "rev-$short-snw" "" "$BYTES" "${BASE_PID[$short]}" "$DL/rev-$short-snw/data.bin" "$REF" "$RUNS" "$WARMUP" -- \
    "${BASE_DOWNLOAD[$short]}" -q -r stop_and_wait -p "${BASE_PORT[$short]}" -d "$DL/rev-$short-snw" -n data.bin
  R_TOOL[rev-$short-snw]="download → serve at $short"; R_OPTS[rev-$short-snw]='`-r stop_and_wait`'
  rows+=("rev-$short-snw")
done

bench atftp-1400 "" "$BYTES" "$PID_ATFTPD" "$DL/atftp-1400.bin" "$REF" "$RUNS" "$WARMUP" -- \
  atftp -g -r data.bin -l "$DL/atftp-1400.bin" --option "blksize 1400" 127.0.0.1 "$P_ATFTPD"
R_TOOL[atftp-1400]="atftp → atftpd"; R_OPTS[atftp-1400]='`--option "blksize 1400"`'
rows+=(atftp-1400)

bench atftp-1400-w16 "" "$BYTES" "$PID_ATFTPD" "$DL/atftp-w16.bin" "$REF" "$RUNS" "$WARMUP" -- \
  atftp -g -r data.bin -l "$DL/atftp-w16.bin" --option "blksize 1400" --option "windowsize 16" \
  127.0.0.1 "$P_ATFTPD"
R_TOOL[atftp-1400-w16]="atftp → atftpd"; R_OPTS[atftp-1400-w16]='`--option "blksize 1400" --option "windowsize 16"`'
rows+=(atftp-1400-w16)

FORKING_SERVER=$PID_HPA
bench tftp-hpa "" "$BYTES" "$PID_HPA" "$DL/tftp-hpa.bin" "$REF" "$RUNS" "$WARMUP" -- \
  tftp -m octet 127.0.0.1 "$P_HPA" -c get data.bin "$DL/tftp-hpa.bin"
R_TOOL[tftp-hpa]="tftp-hpa → tftpd-hpa"; R_OPTS[tftp-hpa]='defaults (`-m octet`, 512-byte blocks)'
rows+=(tftp-hpa)

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

# The limit program, in the same run: median MB/s of SHAPE_RUNS runs each.
# The window-16 limit is the best of its three shapes.
LIMIT_BATCH="" LIMIT_BATCHSPIN="" LIMIT_GSO="" LIMIT_W16="" LIMIT_SPIN=""
shape_median() {  # shape_median MODE W
  local i
  for ((i = 0; i < SHAPE_RUNS; i++)); do
    "$SHAPE" "$1" "$2" "$SIZE_MIB" "$work/shape.bin" | awk '{print $(NF - 1)}'
  done | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}
if [ -n "$SHAPE" ]; then
  log "the machine's limit (shape.c)"
  wait_for_quiet
  LIMIT_BATCH=$(shape_median batch 16)
  LIMIT_BATCHSPIN=$(shape_median batchspin 16)
  LIMIT_GSO=$(shape_median gso 16)
  LIMIT_SPIN=$(shape_median spin 1)
  LIMIT_W16=$(printf '%s\n' "$LIMIT_BATCH" "$LIMIT_BATCHSPIN" "$LIMIT_GSO" | sort -n | tail -1)
  rm -f "$work/shape.bin"
fi

# Several clients of one serve at once: the aggregate speed, every file
# checked, and serve's peak resident memory afterwards.
declare -A C_MBPS
CLIENTS=${CLIENTS:-1 4 8}
log "concurrent clients of one serve ($CLIENTS)"
wait_for_quiet
for n in $CLIENTS; do
  t0=$(date +%s.%N)
  clients=()
  for ((i = 0; i < n; i++)); do
    "$DOWNLOAD" -q -r selective_repeat -p "$P_OURS" -d "$DL/c$n-$i" -n data.bin &
    clients+=($!)
  done
  wait_ok=1
  for c in "${clients[@]}"; do wait "$c" || wait_ok=0; done
  t1=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do cmp -s "$REF" "$DL/c$n-$i/data.bin" || wait_ok=0; rm -rf "$DL/c$n-$i"; done
  ((wait_ok)) || die "a concurrent download failed or differs ($n clients)"
  C_MBPS[$n]=$(awk -v n="$n" -v b="$BYTES" -v a="$t0" -v z="$t1" 'BEGIN{printf "%.0f", n * b / 1e6 / (z - a)}')
  echo "$n clients: ${C_MBPS[$n]} MB/s together" >&2
done
SERVE_HWM_KIB=$(awk '/VmHWM/ {print $2}' "/proc/$PID_OURS/status")
read -r SC_GETPPID SC_RECV SC_YIELD < <("$work/syscost")

# The same servers while another program keeps one of the CPUs busy, as a
# compiler or any CPU-bound job would: no quiet spell is waited for here.
busy_rows=()
if [ "$CONTENDED" = 1 ]; then
  log "loopback, one CPU kept busy by another program"
  timeout 900 sh -c 'while :; do :; done' &
  PID_BUSY=$!
  pids+=("$PID_BUSY")
  saved_retries=$RETRIES
  RETRIES=0
  bench busy-ours-sr "" "$BYTES" "$PID_OURS" "$DL/bsr/data.bin" "$REF" "$RUNS" "$WARMUP" -- \
    "$DOWNLOAD" -q -r selective_repeat -p "$P_OURS" -d "$DL/bsr" -n data.bin
  R_TOOL[busy-ours-sr]=${R_TOOL[ours-sr]}; R_OPTS[busy-ours-sr]='`-r selective_repeat`'
  bench busy-ours-snw "" "$BYTES" "$PID_OURS" "$DL/bsnw/data.bin" "$REF" "$RUNS" "$WARMUP" -- \
    "$DOWNLOAD" -q -r stop_and_wait -p "$P_OURS" -d "$DL/bsnw" -n data.bin
  R_TOOL[busy-ours-snw]=${R_TOOL[ours-snw]}; R_OPTS[busy-ours-snw]='`-r stop_and_wait`'
  bench busy-atftp-1400 "" "$BYTES" "$PID_ATFTPD" "$DL/batftp-1400.bin" "$REF" "$RUNS" "$WARMUP" -- \
    atftp -g -r data.bin -l "$DL/batftp-1400.bin" --option "blksize 1400" 127.0.0.1 "$P_ATFTPD"
  R_TOOL[busy-atftp-1400]=${R_TOOL[atftp-1400]}; R_OPTS[busy-atftp-1400]=${R_OPTS[atftp-1400]}
  bench busy-atftp-1400-w16 "" "$BYTES" "$PID_ATFTPD" "$DL/batftp-w16.bin" "$REF" "$RUNS" "$WARMUP" -- \
    atftp -g -r data.bin -l "$DL/batftp-w16.bin" --option "blksize 1400" --option "windowsize 16" \
    127.0.0.1 "$P_ATFTPD"
  R_TOOL[busy-atftp-1400-w16]=${R_TOOL[atftp-1400-w16]}; R_OPTS[busy-atftp-1400-w16]=${R_OPTS[atftp-1400-w16]}
  busy_rows=(busy-ours-sr busy-ours-snw busy-atftp-1400 busy-atftp-1400-w16)
  RETRIES=$saved_retries
  stop_pid "$PID_BUSY"
fi

for p in "$PID_OURS" "$PID_ATFTPD" "$PID_HPA" "${BASE_PID[@]}"; do stop_pid "$p"; done

# ---------------------------------------------------------------------------
LOSS_STATE=""
declare -A W_RATIO W_DGRAMS L_SEEN L_DROPPED LBASE_PID LBASE_PORT
wire_levels=()
if [ "$LOSS" = 1 ]; then
  log "lossy link: two namespaces, a veth pair, random UDP loss each way ($LOSS_PCTS %)"
  apt_install nftables || LOSS_STATE="nftables could not be installed"
  if [ -z "$LOSS_STATE" ]; then
    ip netns del "$NS_SRV" 2>/dev/null || true
    ip netns del "$NS_CLI" 2>/dev/null || true
    if ip netns add "$NS_SRV" 2>"$work/netns.err" && ip netns add "$NS_CLI" 2>>"$work/netns.err"; then
      netns_made=1
    else
      LOSS_STATE="\`ip netns add\` failed here: $(head -1 "$work/netns.err")"
    fi
  fi
  if [ -z "$LOSS_STATE" ]; then
    if ! {
      ip link add ftb-srv type veth peer name ftb-cli &&
        ip link set ftb-srv netns "$NS_SRV" && ip link set ftb-cli netns "$NS_CLI" &&
        ip -n "$NS_SRV" addr add "$ADDR_SRV/24" dev ftb-srv &&
        ip -n "$NS_CLI" addr add "$ADDR_CLI/24" dev ftb-cli &&
        ip -n "$NS_SRV" link set lo up && ip -n "$NS_CLI" link set lo up &&
        ip -n "$NS_SRV" link set ftb-srv up && ip -n "$NS_CLI" link set ftb-cli up &&
        # A veth carries a segmented send whole, so a drop rule would lose or
        # keep a window at once. A real network carries separate datagrams:
        # one segment per packet makes the stack cut it before the veth.
        ip -n "$NS_SRV" link set ftb-srv gso_max_segs 1 && ip -n "$NS_CLI" link set ftb-cli gso_max_segs 1
    } 2>"$work/veth.err"; then
      LOSS_STATE="the veth pair could not be set up: $(head -1 "$work/veth.err")"
    fi
  fi
  if [ -z "$LOSS_STATE" ]; then
    head -c $((LOSS_SIZE_MIB << 20)) /dev/urandom >"$work/srv/loss.bin"
    chmod 644 "$work/srv/loss.bin"
    LREF=$work/srv/loss.bin
    LBYTES=$((LOSS_SIZE_MIB << 20))

    ip netns exec "$NS_SRV" "$SERVE" -H "$ADDR_SRV" -d "$work/srv" -p 47100 -q >"$work/serve-ns.log" 2>&1 &
    LPID_OURS=$!
    pids+=("$LPID_OURS")
    wait_listening "$NS_SRV" 47100
    ip netns exec "$NS_SRV" "$ATFTPD" --daemon --no-fork --port 47101 --bind-address "$ADDR_SRV" \
      --logfile - "$work/srv" >"$work/atftpd-ns.log" 2>&1 &
    LPID_ATFTPD=$!
    pids+=("$LPID_ATFTPD")
    wait_listening "$NS_SRV" 47101
    # Earlier commits' serve beside ours, for before/after figures on the same link.
    lport=47102
    for short in $(printf '%s\n' "${!BASE_SERVE[@]}" | sort); do
      LBASE_PORT[$short]=$lport
      ip netns exec "$NS_SRV" "${BASE_SERVE[$short]}" -H "$ADDR_SRV" -d "$work/srv" -p "$lport" -q \
        >"$work/serve-ns-$short.log" 2>&1 &
      LBASE_PID[$short]=$!
      pids+=("${LBASE_PID[$short]}")
      wait_listening "$NS_SRV" "$lport"
      lport=$((lport + 1))
    done

    # What our serve puts on the wire: its UDP datagrams, counted as they
    # reach the client's side, cut apart and before any drop rule.
    if ! ip netns exec "$NS_CLI" nft -f - 2>"$work/nft.err" <<'EOF'
table inet ftbench_wire {
  chain input {
    type filter hook input priority -10; policy accept;
    udp sport 47100 counter
  }
}
EOF
    then
      LOSS_STATE="nftables does not work here: $(head -1 "$work/nft.err")"
    fi
  fi
  if [ -z "$LOSS_STATE" ]; then
    # wire_counter: "packets bytes" so far of serve's datagrams.
    wire_counter() {
      ip netns exec "$NS_CLI" nft list table inet ftbench_wire |
        awk '/counter packets/ {for (i = 1; i <= NF; i++) {if ($i == "packets") p = $(i + 1); if ($i == "bytes") b = $(i + 1)}}
             END {print p + 0, b + 0}'
    }
    # wire LEVEL: WIRE_RUNS downloads by selective repeat; serve's UDP
    # payloads (IP and UDP headers taken off) over the file's size, and its
    # datagrams over the file's chunks (1400 bytes each).
    wire() {
      local level=$1 p0 b0 p1 b1 i
      read -r p0 b0 < <(wire_counter)
      for ((i = 0; i < WIRE_RUNS; i++)); do
        rm -f "$DL/wire/loss.bin"
        ip netns exec "$NS_CLI" timeout "$LOSS_TIMEOUT" "$DOWNLOAD" -q -r selective_repeat -H "$ADDR_SRV" -p 47100 \
          -d "$DL/wire" -n loss.bin || die "wire $level: a download failed"
        cmp -s "$DL/wire/loss.bin" "$LREF" || die "wire $level: the downloaded file differs from the served one"
      done
      read -r p1 b1 < <(wire_counter)
      W_RATIO[$level]=$(awk -v p=$((p1 - p0)) -v b=$((b1 - b0)) -v n="$WIRE_RUNS" -v f="$LBYTES" \
        'BEGIN{printf "%.4f", (b - 28 * p) / (n * f)}')
      W_DGRAMS[$level]=$(awk -v p=$((p1 - p0)) -v n="$WIRE_RUNS" -v f="$LBYTES" \
        'BEGIN{printf "%.4f", p / (n * int((f + 1399) / 1400))}')
      wire_levels+=("$level")
    }
    set_loss() {  # set_loss PCT: the drop rule in both namespaces, counters from zero
      local ns
      for ns in "$NS_SRV" "$NS_CLI"; do
        ip netns exec "$ns" nft delete table inet ftbench_loss 2>/dev/null || true
        ip netns exec "$ns" nft -f - <<EOF || return 1
table inet ftbench_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    meta l4proto udp counter
    meta l4proto udp numgen random mod 100 < $1 counter drop
  }
}
EOF
      done
    }
    loss_counts() {  # loss_counts PCT: the loss the rules actually caused, both namespaces
      local ns seen dropped
      L_SEEN[$1]=0 L_DROPPED[$1]=0
      for ns in "$NS_SRV" "$NS_CLI"; do
        read -r seen dropped < <(ip netns exec "$ns" nft list table inet ftbench_loss |
          awk '/counter packets/ {for (i = 1; i <= NF; i++) if ($i == "packets") v[++n] = $(i + 1)}
               END {print v[1] + 0, v[2] + 0}')
        L_SEEN[$1]=$((L_SEEN[$1] + seen))
        L_DROPPED[$1]=$((L_DROPPED[$1] + dropped))
      done
    }

    # The same link without loss first: the reference for the lossy runs.
    wait_for_quiet
    LOSS_LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
    bench clean-ours-sr "$NS_CLI" "$LBYTES" "$LPID_OURS" "$DL/csr/loss.bin" "$LREF" "$LOSS_RUNS" 0 -- \
      timeout "$LOSS_TIMEOUT" "$DOWNLOAD" -q -r selective_repeat -H "$ADDR_SRV" -p 47100 -d "$DL/csr" -n loss.bin
    R_TOOL[clean-ours-sr]="download → serve"; R_OPTS[clean-ours-sr]='`-r selective_repeat`, 0 %'
    loss_rows+=(clean-ours-sr)
    for short in $(printf '%s\n' "${!LBASE_PORT[@]}" | sort); do
      bench "clean-rev-$short" "$NS_CLI" "$LBYTES" "${LBASE_PID[$short]}" "$DL/crev-$short/loss.bin" "$LREF" \
        "$LOSS_RUNS" 0 -- timeout "$LOSS_TIMEOUT" "${BASE_DOWNLOAD[$short]}" -q -r selective_repeat -H "$ADDR_SRV" \
        -p "${LBASE_PORT[$short]}" -d "$DL/crev-$short" -n loss.bin
      R_TOOL[clean-rev-$short]="download → serve at $short"; R_OPTS[clean-rev-$short]='`-r selective_repeat`, 0 %'
      loss_rows+=("clean-rev-$short")
    done
    wire 0

    first_pct=${LOSS_PCTS%% *}
    T=(timeout "$LOSS_TIMEOUT")
    for pct in $LOSS_PCTS; do
      set_loss "$pct" || { LOSS_STATE="nftables does not work here"; break; }
      wait_for_quiet
      bench "loss$pct-ours-sr" "$NS_CLI" "$LBYTES" "$LPID_OURS" "$DL/lsr/loss.bin" "$LREF" "$LOSS_RUNS" 0 -- \
        "${T[@]}" "$DOWNLOAD" -q -r selective_repeat -H "$ADDR_SRV" -p 47100 -d "$DL/lsr" -n loss.bin
      R_TOOL[loss$pct-ours-sr]="download → serve"; R_OPTS[loss$pct-ours-sr]="\`-r selective_repeat\`, $pct %"
      loss_rows+=("loss$pct-ours-sr")
      for short in $(printf '%s\n' "${!LBASE_PORT[@]}" | sort); do
        bench "loss$pct-rev-$short" "$NS_CLI" "$LBYTES" "${LBASE_PID[$short]}" "$DL/lrev-$short/loss.bin" "$LREF" \
          "$LOSS_RUNS" 0 -- "${T[@]}" "${BASE_DOWNLOAD[$short]}" -q -r selective_repeat -H "$ADDR_SRV" \
          -p "${LBASE_PORT[$short]}" -d "$DL/lrev-$short" -n loss.bin
        R_TOOL[loss$pct-rev-$short]="download → serve at $short"
        R_OPTS[loss$pct-rev-$short]="\`-r selective_repeat\`, $pct %"
        loss_rows+=("loss$pct-rev-$short")
      done
      if [ "$pct" = "$first_pct" ]; then
        bench "loss$pct-ours-snw" "$NS_CLI" "$LBYTES" "$LPID_OURS" "$DL/lsnw/loss.bin" "$LREF" "$LOSS_RUNS" 0 -- \
          "${T[@]}" "$DOWNLOAD" -q -r stop_and_wait -H "$ADDR_SRV" -p 47100 -d "$DL/lsnw" -n loss.bin
        R_TOOL[loss$pct-ours-snw]="download → serve"; R_OPTS[loss$pct-ours-snw]="\`-r stop_and_wait\`, $pct %"
        loss_rows+=("loss$pct-ours-snw")
        bench "loss$pct-atftp-w16" "$NS_CLI" "$LBYTES" "$LPID_ATFTPD" "$DL/latftp.bin" "$LREF" "$LOSS_RUNS" 0 -- \
          "${T[@]}" atftp -g -r loss.bin -l "$DL/latftp.bin" --option "blksize 1400" --option "windowsize 16" \
          --option "timeout 1" --tftp-timeout 1 "$ADDR_SRV" 47101
        R_TOOL[loss$pct-atftp-w16]="atftp → atftpd"
        R_OPTS[loss$pct-atftp-w16]="\`--option \"blksize 1400\" --option \"windowsize 16\" --option \"timeout 1\" --tftp-timeout 1\`, $pct %"
        loss_rows+=("loss$pct-atftp-w16")
      fi
      wire "$pct"
      loss_counts "$pct"
    done
    LOSS_LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)

    stop_pid "$LPID_OURS"
    stop_pid "$LPID_ATFTPD"
    for short in "${!LBASE_PID[@]}"; do stop_pid "${LBASE_PID[$short]}"; done
    ip netns del "$NS_SRV"
    ip netns del "$NS_CLI"
    netns_made=0
  fi
else
  LOSS_STATE="skipped (LOSS=0)"
fi

# ---------------------------------------------------------------------------
MICRO_TABLE=""
if [ "$MICRO" = 1 ]; then
  log "microbenchmarks"
  wait_for_quiet
  "$root/build-bench/bench/micro" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$work/micro.json" --benchmark_out_format=json >/dev/null
  MICRO_TABLE=$(jq -r '
    .benchmarks[] | select(.aggregate_name == "median") |
    "| `\(.run_name)` | \(.real_time | . * 10 | round / 10) \(.time_unit) | " +
    (if .bytes_per_second then "\(.bytes_per_second / 1e9 | . * 100 | round / 100) GB/s"
     elif .items_per_second then "\(.items_per_second / 1e6 | . * 10 | round / 10) M datagrams/s"
     else "" end) + " |"' "$work/micro.json")
fi

# ---------------------------------------------------------------------------
# The tables.
table_loopback() {
  echo "| tool | options | MB/s (median) | MB/s (slowest–fastest run) | our selective repeat is ×… faster | client CPU ms/MB (user+sys) | server CPU ms/MB | client peak RSS (MiB) | other programs (CPUs busy) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  local id
  for id in "${rows[@]}"; do
    if [ -z "${R_MEDIAN[$id]}" ]; then
      echo "| ${R_TOOL[$id]} | ${R_OPTS[$id]} | ${R_NOTE[$id]} | | | | | | |"
      continue
    fi
    printf '| %s | %s | %s | %s–%s | %s | %s | %s | %s | %s |\n' "${R_TOOL[$id]}" "${R_OPTS[$id]}" \
      "$(mbps "$id" "${R_MEDIAN[$id]}")" "$(mbps "$id" "${R_MAX[$id]}")" "$(mbps "$id" "${R_MIN[$id]}")" \
      "$(ratio ours-sr "$id")" "${R_CPU[$id]}" "${R_SRVCPU[$id]}" \
      "$(awk -v k="${R_RSS[$id]}" 'BEGIN{printf "%.1f", k / 1024}')" "${R_OTHER[$id]}"
  done
}
table_other() {  # table_other REFERENCE ID...: the rows of a lossy or busy run
  local ref=$1 id
  shift
  echo "| tool | options | MB/s (median) | MB/s (slowest–fastest run) | our selective repeat is ×… faster | client CPU ms/MB (user+sys) | server CPU ms/MB | client peak RSS (MiB) | other programs (CPUs busy) |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  for id in "$@"; do
    if [ -z "${R_MEDIAN[$id]}" ]; then
      echo "| ${R_TOOL[$id]} | ${R_OPTS[$id]} | ${R_NOTE[$id]} | | | | | | |"
      continue
    fi
    printf '| %s | %s | %s | %s–%s | %s | %s | %s | %s | %s |\n' "${R_TOOL[$id]}" "${R_OPTS[$id]}" \
      "$(mbps "$id" "${R_MEDIAN[$id]}")" "$(mbps "$id" "${R_MAX[$id]}")" "$(mbps "$id" "${R_MIN[$id]}")" \
      "$(ratio "$ref" "$id")" "${R_CPU[$id]}" "${R_SRVCPU[$id]}" \
      "$(awk -v k="${R_RSS[$id]}" 'BEGIN{printf "%.1f", k / 1024}')" "${R_OTHER[$id]}"
  done
}
share() {  # share ID LIMIT_MBPS: that row's speed as a percentage of the limit
  local t=${R_MEDIAN[$1]:-}
  if [ -z "$t" ] || [ -z "$2" ]; then echo "n/a"; return; fi
  awk -v b="${R_BYTES[$1]}" -v t="$t" -v l="$2" 'BEGIN{printf "%.0f", 100 * b / 1e6 / t / l}'
}
cpu_ratio() {  # cpu_ratio ARRAY ID1 ID2: CPU per byte of ID1 over ID2's
  local -n cpu=$1
  local a=${cpu[$2]:-} b=${cpu[$3]:-}
  if [ -z "$a" ] || [ -z "$b" ]; then echo "n/a"; return; fi
  awk -v a="$a" -v b="$b" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}
verdict() {  # verdict VALUE OP LIMIT
  if [ "$1" = "n/a" ]; then echo "n/a"; return; fi
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN{ok = (op == ">=") ? v >= l : v < l; print ok ? "met" : "**not met**"}'
}
targets() {
  local r1 r2 rss_sr rss_snw
  r1=$(ratio ours-sr atftp-1400-w16)
  r2=$(ratio ours-snw atftp-1400)
  rss_sr=$(awk -v k="${R_RSS[ours-sr]:-0}" 'BEGIN{printf "%.1f", k * 1024 / 1e6}')
  rss_snw=$(awk -v k="${R_RSS[ours-snw]:-0}" 'BEGIN{printf "%.1f", k * 1024 / 1e6}')
  echo "| goal | measured | |"
  echo "|---|---:|---|"
  echo "| selective repeat ≥ 2.0× atftp \`blksize 1400\` + \`windowsize 16\` (loopback) | ${r1}× | $(verdict "$r1" ">=" 2.0) |"
  local share_sr share_snw
  share_sr=$(share ours-sr "$LIMIT_W16")
  share_snw=$(share ours-snw "$LIMIT_SPIN")
  echo "| selective repeat ≥ 75 % of the machine's limit, the best window-16 shape ($LIMIT_W16 MB/s) | ${share_sr} % | $(verdict "$share_sr" ">=" 75) |"
  echo "| stop-and-wait ≥ 75 % of the machine's limit, lock-step with a ≤ 50 µs spin ($LIMIT_SPIN MB/s) | ${share_snw} % | $(verdict "$share_snw" ">=" 75) |"
  local cpu_c cpu_s
  cpu_c=$(cpu_ratio R_CPU ours-sr atftp-1400-w16)
  cpu_s=$(cpu_ratio R_SRVCPU ours-sr atftp-1400-w16)
  echo "| \`download\` CPU per GiB ≤ 0.5× atftp's (\`windowsize 16\`) | ${cpu_c}× | $(verdict "$cpu_c" "<" 0.500001) |"
  echo "| \`serve\` CPU per GiB ≤ 0.35× atftpd's (\`windowsize 16\`) | ${cpu_s}× | $(verdict "$cpu_s" "<" 0.350001) |"
  local last=${CLIENTS##* } first=${CLIENTS%% *}
  if [ -n "${C_MBPS[$last]:-}" ]; then
    echo "| $last concurrent clients together ≥ $first client | ${C_MBPS[$last]} vs ${C_MBPS[$first]} MB/s | $(verdict "${C_MBPS[$last]}" ">=" "${C_MBPS[$first]}") |"
    local hwm
    hwm=$(awk -v k="$SERVE_HWM_KIB" 'BEGIN{printf "%.1f", k / 1024}')
    echo "| \`serve\` peak resident memory < 64 MiB | ${hwm} MiB | $(verdict "$hwm" "<" 64) |"
  fi
  echo "| client peak RSS < 10 MB, selective repeat | ${rss_sr} MB | $(verdict "$rss_sr" "<" 10) |"
  echo "| client peak RSS < 10 MB, stop-and-wait | ${rss_snw} MB | $(verdict "$rss_snw" "<" 10) |"
  local short v
  for short in $(printf '%s\n' "${!BASE_SERVE[@]}" | sort); do
    for v in sr snw; do
      [ -n "${R_MEDIAN[rev-$short-$v]:-}" ] && [ -n "${R_MEDIAN[ours-$v]:-}" ] || continue
      echo "| client CPU per MB no worse than at \`$short\`, $([ $v = sr ] && echo selective repeat || echo stop-and-wait) | ${R_CPU[ours-$v]} vs ${R_CPU[rev-$short-$v]} ms/MB | $(verdict "${R_CPU[ours-$v]}" "<" "$(awk -v c="${R_CPU[rev-$short-$v]}" 'BEGIN{print c + 0.005}')") |"
    done
  done
  if ((${#loss_rows[@]})); then
    local r3 pct kept want
    r3=$(ratio "loss${LOSS_PCTS%% *}-ours-sr" "loss${LOSS_PCTS%% *}-atftp-w16")
    echo "| selective repeat ≥ 50× atftp \`windowsize 16\` with 1-s timeouts, ${LOSS_PCTS%% *} % loss each way | ${r3}× | $(verdict "$r3" ">=" 50) |"
    for pct in $LOSS_PCTS; do
      case $pct in 1) want=50 ;; 5) want=20 ;; *) continue ;; esac
      kept=$(ratio "loss$pct-ours-sr" clean-ours-sr)
      [ "$kept" = n/a ] || kept=$(awk -v r="$kept" 'BEGIN{printf "%.0f", 100 * r}')
      echo "| selective repeat under $pct % loss each way keeps ≥ $want % of its speed on the same link without loss | ${kept} % | $(verdict "$kept" ">=" "$want") |"
    done
    for pct in 0 1; do
      [ -n "${W_RATIO[$pct]:-}" ] || continue
      want=$([ "$pct" = 0 ] && echo 1.01 || echo 1.10)
      echo "| bytes \`serve\` puts on the wire ≤ ${want} × the file, $pct % loss each way | ${W_RATIO[$pct]}× | $(verdict "${W_RATIO[$pct]}" "<" "$(awk -v w="$want" 'BEGIN{print w + 1e-9}')") |"
    done
  fi
}

DATE=$(date -u '+%Y-%m-%d %H:%M UTC')
CPU_MODEL=$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)
section=$(
  cat <<EOF
Measured $DATE by \`bench/e2e.sh\` at commit \`$COMMIT\`$DIRTY.
Machine: $(nproc) CPUs ($CPU_MODEL), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), kernel $(uname -r).
System calls here (bench/syscost.c, a tight loop of each): getppid ${SC_GETPPID} µs, an empty non-blocking recv ${SC_RECV} µs, sched_yield ${SC_YIELD} µs per call.
Tools: hyperfine $HYPERFINE_VERSION; atftp $ATFTP_VERSION, atftpd $ATFTPD_VERSION; tftp-hpa $TFTP_HPA_VERSION, tftpd-hpa $TFTPD_HPA_VERSION.

### Over 127.0.0.1

One ${SIZE_MIB} MiB file of random bytes, $RUNS timed runs after $WARMUP warm-up per tool
(hyperfine \`-N\`, the whole client process from start to exit). Load average
(1, 5, 15 min) before the timings: $LOAD_BEFORE; after: $LOAD_AFTER.

$(table_loopback)

MB/s is ${SIZE_MIB} MiB ($BYTES bytes) divided by the median wall time, with
MB = 10^6 bytes. "×… faster" is our selective repeat's speed divided by that
row's. Stop-and-wait against atftp \`blksize 1400\` (both lock-step, one
datagram in flight): **$(ratio ours-snw atftp-1400)×**. Client CPU and peak
RSS come from one more run under \`/usr/bin/time -v\`; server CPU is the
server's user+sys time over all the timed and warm-up runs (tftpd-hpa serves
each transfer from a child process that it never waits for: that child's time
is sampled every 50 ms while it runs, so it may miss up to 50 ms per run). "Other programs" is the CPU time that the machine
spent outside the client and the server during the runs, divided by their
wall time (softirq work of the transfer itself shows up here as a few
hundredths); a tool is timed again, after a quiet spell, when it exceeds
$OTHER_MAX, because a lock-step exchange whose two ends are pushed onto one
CPU runs much faster than one spread over two. Every download, of every run,
was compared with the served file byte for byte (\`cmp\`).

The machine's own limit, measured in the same run by \`shape.c\` (two
minimal processes exchanging exactly our datagram shapes over loopback, one
ACK per DATA, the receiver writing through a 64 KiB buffer; median of
$SHAPE_RUNS runs of ${SIZE_MIB} MiB): window 16 with recvmmsg/sendmmsg
**${LIMIT_BATCH:-n/a} MB/s**, the same polling up to 50 µs before blocking
**${LIMIT_BATCHSPIN:-n/a} MB/s**, the window in one \`UDP_SEGMENT\` send with
\`UDP_GRO\` receives **${LIMIT_GSO:-n/a} MB/s**; our selective repeat reaches
**$(share ours-sr "$LIMIT_W16") %** of the best of the three. Lock-step with a
≤ 50 µs poll before blocking **${LIMIT_SPIN:-n/a} MB/s**, of which our
stop-and-wait reaches **$(share ours-snw "$LIMIT_SPIN") %**.

Several selective-repeat clients of one \`serve\` at once (the same file,
started together, every copy checked): $(for n in $CLIENTS; do printf '%s: **%s MB/s** together; ' "$n" "${C_MBPS[$n]:-n/a}"; done)
\`serve\`'s peak resident memory over the whole loopback run:
**$(awk -v k="${SERVE_HWM_KIB:-0}" 'BEGIN{printf "%.1f", k / 1024}') MiB**.
EOF
  echo
  if ((${#busy_rows[@]})); then
    cat <<EOF
### Over 127.0.0.1, one CPU kept busy by another program

The same servers and file while a CPU-bound loop (\`sh -c 'while :; do :; done'\`,
the way a compiler would) keeps one of the $(nproc) CPUs busy; nothing is timed
again here.

$(table_other busy-ours-sr "${busy_rows[@]}")

EOF
  fi
  if ((${#loss_rows[@]})); then
    cat <<EOF
### Across a veth pair with random loss each way

Two network namespaces joined by a veth pair ($ADDR_SRV/24 for the servers,
$ADDR_CLI/24 for the clients); in each namespace an nftables input rule drops
UDP with \`numgen random mod 100 < N\` for N % loss each way ($(for pct in $LOSS_PCTS; do
      printf '%s %%: the rules dropped %s of %s UDP datagrams, %s %%; ' "$pct" "${L_DROPPED[$pct]:-0}" "${L_SEEN[$pct]:-0}" \
        "$(awk -v d="${L_DROPPED[$pct]:-0}" -v s="${L_SEEN[$pct]:-0}" 'BEGIN{if (s) printf "%.2f", 100 * d / s; else print "0"}')"
    done)the 0 % rows ran before any rule).
One ${LOSS_SIZE_MIB} MiB file, $LOSS_RUNS timed runs per tool, no warm-up,
each run killed after ${LOSS_TIMEOUT} s. Load average before: $LOSS_LOAD_BEFORE; after: $LOSS_LOAD_AFTER.
"×… faster" is the speed of our selective repeat without loss on this link
divided by that row's, so its inverse is the share of the loss-free speed kept.

$(table_other clean-ours-sr "${loss_rows[@]}")

What \`serve\` put on the wire, over $WIRE_RUNS more downloads by selective
repeat per level (its UDP datagrams counted by an nftables input rule on the
client's side as they arrive, before any drop; bytes are UDP payloads, our
9-byte header included). Both ends of the veth pair carry one datagram per
packet (\`gso_max_segs 1\`), so a segmented send is cut apart before the link
and the loss falls on single datagrams, as on a real network:

| loss each way | bytes sent ÷ file size | datagrams sent ÷ chunks of 1400 bytes |
|---|---:|---:|
$(for level in "${wire_levels[@]}"; do printf '| %s %% | %s | %s |\n' "$level" "${W_RATIO[$level]}" "${W_DGRAMS[$level]}"; done)
EOF
  else
    cat <<EOF
### Across a veth pair with random loss each way

Not measured: $LOSS_STATE.
EOF
  fi
  echo
  echo "### Goals"
  echo
  targets
  if [ -n "$MICRO_TABLE" ]; then
    cat <<EOF

### Microbenchmarks

\`build-bench/bench/micro\` (Google Benchmark, median of 5 repetitions).
\`checksum\` and \`memcpy\` over the same sizes; the datagram rows handle one
full DATA datagram (9-byte header, 1400-byte payload).

| benchmark | time | throughput |
|---|---:|---:|
$MICRO_TABLE
EOF
  fi
)

echo
echo "$section"

# Into docs/performance.md, between the markers (the rest of the page is kept).
mkdir -p "$(dirname "$OUT")"
if [ ! -f "$OUT" ] || ! grep -q '<!-- e2e:begin -->' "$OUT"; then
  cat >"$OUT" <<'EOF'
# Performance

How fast `download` and `serve` move a file, measured against the TFTP tools a
user would otherwise pick. Regenerate the figures below, as root, with

```sh
bash bench/e2e.sh
```

<!-- e2e:begin -->
<!-- e2e:end -->
EOF
fi
printf '%s\n' "$section" >"$work/section.md"
awk -v sec="$work/section.md" '
  /<!-- e2e:begin -->/ {print; while ((getline line < sec) > 0) print line; skip = 1; next}
  /<!-- e2e:end -->/ {skip = 0}
  !skip' "$OUT" >"$work/performance.md"
cp "$work/performance.md" "$OUT"
echo
echo "written: $OUT"
