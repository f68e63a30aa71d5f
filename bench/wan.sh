#!/usr/bin/env bash
# `download`/`serve`, atftp/atftpd and TCP across an emulated wide-area link:
# a bottleneck of RATE_MBIT each way, round trips of RTTS, a drop-tail queue
# of one bandwidth-delay product, and LOSSES % random loss each way.
#
# Run by hand, as root, from anywhere in the repository (never in CI):
#
#   bash bench/wan.sh
#
# Two network namespaces (ftwan-srv, 10.77.0.1, where the servers run, and
# ftwan-cli, 10.77.0.2, where the clients run) are joined by linkem
# (bench/linkem/), which carries every IP packet between their TUN devices
# through the emulated link and reports, per direction, the bytes it carried,
# dropped and lost and how long packets waited in its queue. Each row gets a
# fresh link and fresh servers, so its figures are its own.
#
# The rows, per round trip and loss: our `download -r selective_repeat`, our
# `-r stop_and_wait`, atftp with blksize 1400 and windowsize 16, atftp with
# the windowsize that moved a file fastest at a round trip of SWEEP_RTT
# (tried first among ATFTP_WINDOWS), and TCP by iperf3 (server to client, the
# kernel's default congestion control). Then two flows at once at PAIR_RTT:
# two of ours, and ours beside one iperf3 flow. Then MANY of ours at once at
# MANY_RTT (all from one client address, serve's per-network share raised
# for them): together against the link, Jain's fairness index between them,
# and the queue they shared; in a table of its own. Files are random bytes,
# checked with cmp after each download. A file's size aims at RUN_SECS of
# transfer at the speed the tool is expected to reach (window ÷ round trip),
# between 64 KiB and SIZE_MIB MiB, so slow rows move fewer bytes and the
# table says how many. Every run is bounded by `timeout`.
#
# It installs what is missing, builds the project in Release (build-bench/),
# prints the tables and writes them into docs/performance.md between the
# "wan:begin" and "wan:end" markers. About 6 minutes with the defaults.
#
# Settings (environment variables):
#   RATE_MBIT=100        the bottleneck, each way
#   RTTS="10 50 200"     round trips, ms (half of each is the delay each way)
#   LOSSES="0 1"         random loss each way, percent
#   SIZE_MIB=64          the largest file a row moves
#   RUN_SECS=8           the transfer time a row's file size aims at
#   RUN_TIMEOUT=90       seconds after which one run is killed
#   ATFTP_WINDOWS="32 64 128 256"  windowsizes tried for atftp's best (beyond
#                        them atftp turned erratic here: 512 was slower than
#                        256 at 50 ms, and 1024, fastest at 50 ms, overran
#                        the 10-ms queue and never finished)
#   SWEEP_RTT=50         the round trip at which they are tried
#   PAIR_RTT=50          the round trip of the two-flow runs
#   SEED=1               seed of linkem's loss draws
#   TOOLS="ours-sr ours-snw atftp-w16 atftp-best tcp"  the rows of each link
#                        (atftp-best: the windowsize found; atftp-wN: N);
#                        empty: none, and the table of rows (with the
#                        two-flow runs) is left as it is on the page
#   FLOWS=1              0 skips the two-flow runs
#   MANY="8 32"          how many of ours at once in each many-flow run
#                        (empty: none)
#   MANY_RTT=50          their round trip, ms
#   MANY_SECS=12         what the link carries in this long is split
#                        between them: each moves its share of it
#   TCP_CONGESTION=      iperf3's congestion control (-C, which the sending
#                        server takes up too: cubic, bbr, reno); empty: the
#                        host's default
#   OUT=docs/performance.md
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  "") ;;
  *) echo "wan: unknown argument $1 (see --help)" >&2; exit 2 ;;
esac

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

RATE_MBIT=${RATE_MBIT:-100}
RTTS=${RTTS:-10 50 200}
LOSSES=${LOSSES:-0 1}
SIZE_MIB=${SIZE_MIB:-64}
RUN_SECS=${RUN_SECS:-8}
RUN_TIMEOUT=${RUN_TIMEOUT:-90}
ATFTP_WINDOWS=${ATFTP_WINDOWS:-32 64 128 256}
SWEEP_RTT=${SWEEP_RTT:-50}
PAIR_RTT=${PAIR_RTT:-50}
SEED=${SEED:-1}
TOOLS=${TOOLS-ours-sr ours-snw atftp-w16 atftp-best tcp}
FLOWS=${FLOWS:-1}
MANY=${MANY-8 32}
MANY_RTT=${MANY_RTT:-50}
MANY_SECS=${MANY_SECS:-12}
OUT=${OUT:-$root/docs/performance.md}

# The helpers of bench/e2e.sh: packages, the Release build, servers, files,
# clean-up, the table renderer and the page's sections.
# shellcheck source=bench/e2e/setup.sh
source "$root/bench/e2e/setup.sh"
# shellcheck source=bench/e2e/report.sh
source "$root/bench/e2e/report.sh"
# setup_build's knobs: neither the limit program, earlier commits nor the
# microbenchmarks.
SHAPE_SRC="" BASELINE_REVS="" MICRO=0
# The namespaces start_server runs the servers in ("veth" is its name for
# the link between namespaces).
NS_SRV=ftwan-srv NS_CLI=ftwan-cli ADDR_SRV=10.77.0.1 ADDR_CLI=10.77.0.2
PORT_OURS=9000 PORT_ATFTPD=6969 PORT_TCP=5201

[ "$(id -u)" -eq 0 ] || die "run as root (installs packages, creates namespaces and TUN devices)"

work=$(mktemp -d /tmp/ft-wan.XXXXXX)
chmod 755 "$work"
trap cleanup EXIT
trap 'exit 130' INT TERM

link_bytes_per_s() { awk -v r="$RATE_MBIT" 'BEGIN{print r * 1e6 / 8}'; }

# ---------------------------------------------------------------------------
# The link: linkem between the two namespaces, fresh for every row.
LINK_PID=""
# link_up RTT LOSS: a link of RTT ms round trip and LOSS % each way, with a
# queue of one bandwidth-delay product each way; returns once it carries.
link_up() {
  local rtt=$1 loss=$2 queue i
  : >"$work/linkem.out"
  queue=$(awk -v b="$(link_bytes_per_s)" -v t="$rtt" 'BEGIN{printf "%d", b * t / 1000}')
  "$LINKEM" --ns-a "$NS_SRV" --ns-b "$NS_CLI" --addr-a "$ADDR_SRV/24" --addr-b "$ADDR_CLI/24" \
    --rate-mbit "$RATE_MBIT" --delay-ms "$(awk -v t="$rtt" 'BEGIN{print t / 2}')" --queue-bytes "$queue" \
    --loss "$loss" --seed "$SEED" --duration $((3 * RUN_TIMEOUT)) >"$work/linkem.out" 2>"$work/linkem.err" &
  LINK_PID=$!
  pids+=("$LINK_PID")
  for ((i = 0; i < 100; i++)); do
    grep -q '^linkem ready ' "$work/linkem.out" && return 0
    kill -0 "$LINK_PID" 2>/dev/null || break
    sleep 0.05
  done
  die "linkem did not come up: $(cat "$work/linkem.err")"
}
# link_down: stops linkem; sets L_Q50 and L_Q95 (ms, the queue from the
# servers to the clients) and L_BYTES (what both ends put on the link, IP
# headers included: carried, dropped by the queue and lost).
link_down() {
  stop_pid "$LINK_PID"
  local line
  line=$(grep '^linkem dir=ab ' "$work/linkem.out") || die "linkem left no totals: $(cat "$work/linkem.err")"
  L_Q50=$(kv queue_p50_us <<<"$line" | awk '{printf "%.1f", $1 / 1000}')
  L_Q95=$(kv queue_p95_us <<<"$line" | awk '{printf "%.1f", $1 / 1000}')
  L_BYTES=$(grep '^linkem dir=' "$work/linkem.out" | awk '{
    for (i = 1; i <= NF; i++) {split($i, kv, "="); if (kv[1] ~ /^(carried|dropped|lost)_bytes$/) s += kv[2]}}
    END {printf "%d", s}')
}
kv() { tr ' ' '\n' | awk -F= -v k="$1" '$1 == k {print $2}'; }  # kv KEY: its value in a key=value line

# ---------------------------------------------------------------------------
# Sizes: what RUN_SECS moves at the speed a tool is expected to reach.

# expected_rate TOOL RTT LOSS: bytes per second, for sizing only. A window
# of W datagrams of 1400 bytes per round trip (ours: the 4096 that download
# and serve agree on), at most the link. Under loss,
# as measured here at 10–200 ms and 1 %: ours keeps about 70 %, atftp falls
# to about 0.2 MB/s at most with a window of 16 and 0.1 MB/s with larger ones
# (a loss costs it a timeout).
expected_rate() {
  local w
  case $1 in
    ours-sr) w=4096 ;;
    ours-snw) w=1 ;;
    atftp-w*) w=${1#atftp-w} ;;
    *) die "no expected rate for $1" ;;
  esac
  awk -v w="$w" -v rtt="$2" -v loss="$3" -v link="$(link_bytes_per_s)" -v atftp="$([ "${1%%-*}" = atftp ] && echo 1 || echo 0)" 'BEGIN{
    r = w * 1400 / (rtt / 1000)
    if (r > link) r = link
    if (loss > 0 && atftp) r = (w > 16) ? 0.1e6 : (0.7 * r < 0.2e6 ? 0.7 * r : 0.2e6)
    else if (loss > 0) r *= 0.7
    print r}'
}
# size_kib TOOL RTT LOSS: a power of two from 64 KiB to SIZE_MIB MiB, and at
# least four of atftp's windows, so that a file is more than its first window.
size_kib() {
  local least=64
  case $1 in atftp-w*) least=$(((${1#atftp-w} * 1400 * 4 + 1023) >> 10)) ;; esac
  awk -v r="$(expected_rate "$@")" -v t="$RUN_SECS" -v top=$((SIZE_MIB << 10)) -v least="$least" 'BEGIN{
    k = 64
    while (k < least && k * 2 <= top) k *= 2
    while (k * 2 <= top && k * 2 * 1024 <= r * t) k *= 2
    print k}'
}
file_kib() { echo "f${1}k.bin"; }
make_file_kib() {  # make_file_kib KIB: the served file of that size
  local f
  f=$work/srv/$(file_kib "$1")
  [ -f "$f" ] && return 0
  head -c $(($1 << 10)) /dev/urandom >"$f"
  chmod 644 "$f"
}
size_text() { awk -v k="$1" 'BEGIN{if (k >= 1024) printf "%.4g MiB", k / 1024; else printf "%d KiB", k}'; }

# ---------------------------------------------------------------------------
# One download across the link, timed from start to exit (handshake
# included). download_cmd TOOL KIB DIR: sets CMD and OUTFILE.
download_cmd() {
  local t=$1 file
  file=$(file_kib "$2")
  OUTFILE=$3/$file
  mkdir -p "$3"
  rm -f "$OUTFILE"
  case $t in
    ours-sr) CMD=("$DOWNLOAD" -q -r selective_repeat -H "$ADDR_SRV" -p "$PORT_OURS" -d "$3" -n "$file") ;;
    ours-snw) CMD=("$DOWNLOAD" -q -r stop_and_wait -H "$ADDR_SRV" -p "$PORT_OURS" -d "$3" -n "$file") ;;
    atftp-w*) CMD=(atftp -g -r "$file" -l "$OUTFILE" --option "blksize 1400" --option "windowsize ${t#atftp-w}"
      "$ADDR_SRV" "$PORT_ATFTPD") ;;
    *) die "unknown tool $t" ;;
  esac
  CMD=(ip netns exec "$NS_CLI" timeout "$RUN_TIMEOUT" "${CMD[@]}")
}
server_of() { case $1 in ours-*) echo ours ;; atftp-*) echo atftpd ;; *) die "no server for $1" ;; esac; }
port_of() { case $1 in ours) echo "$PORT_OURS" ;; atftpd) echo "$PORT_ATFTPD" ;; esac; }

# timed COMMAND...: runs it; prints "seconds status".
timed() {
  local t0 t1 rc=0
  t0=$EPOCHREALTIME
  "$@" >/dev/null 2>"$work/client.err" || rc=$?
  t1=$EPOCHREALTIME
  awk -v a="${t0/,/.}" -v z="${t1/,/.}" -v rc="$rc" 'BEGIN{printf "%.3f %d\n", z - a, rc}'
}

# tcp_client SECONDS JSON: iperf3 in the clients' namespace, the server
# sending (-R), as a download would.
tcp_client() {
  ip netns exec "$NS_CLI" timeout "$RUN_TIMEOUT" iperf3 -c "$ADDR_SRV" -p "$PORT_TCP" -R -t "$1" -J \
    ${TCP_CONGESTION:+-C "$TCP_CONGESTION"} >"$2" 2>&1
}
tcp_server() {
  ip netns exec "$NS_SRV" iperf3 -s -1 -B "$ADDR_SRV" -p "$PORT_TCP" >"$work/iperf3-srv.log" 2>&1 &
  TCP_PID=$!
  pids+=("$TCP_PID")
  wait_listening "$NS_SRV" "$PORT_TCP" t || die "iperf3 -s: $(cat "$work/iperf3-srv.log")"
}
# tcp_result JSON: "MB/s bytes" the client received, or "" when it failed.
tcp_result() {
  jq -r '.end.sum_received | "\(.bytes / .seconds / 1e6) \(.bytes)"' "$1" 2>/dev/null | awk '{printf "%.2f %d\n", $1, $2}'
}

# ---------------------------------------------------------------------------
# The rows: results keyed by "RTT:LOSS:TOOL", in ROWS in the order they ran.
declare -A W_MBPS=() W_KIB=() W_Q50=() W_Q95=() W_PERBYTE=() W_SAME=() W_NOTE=()
ROWS=()

# run_row RTT LOSS TOOL: one download (or the TCP flow) on a fresh link.
run_row() {
  local rtt=$1 loss=$2 t=$3 id="$1:$2:$3" kib srv secs rc bytes mbps
  link_up "$rtt" "$loss"
  if [ "$t" = tcp ]; then
    tcp_server
    tcp_client "$RUN_SECS" "$work/tcp.json" || true
    stop_pid "$TCP_PID"
    link_down
    read -r mbps bytes < <(tcp_result "$work/tcp.json") || true
    if [ -z "${mbps:-}" ]; then
      W_NOTE[$id]="iperf3 failed: $(head -c 200 "$work/tcp.json" | tr '\n' ' ')"
    else
      W_MBPS[$id]=$mbps W_KIB[$id]=$((bytes >> 10)) W_SAME[$id]="n/a (no file)"
    fi
  else
    kib=$(size_kib "$t" "$rtt" "$loss")
    make_file_kib "$kib"
    W_KIB[$id]=$kib
    srv=$(server_of "$t")
    start_server veth "$srv" "$(port_of "$srv")"
    download_cmd "$t" "$kib" "$work/dl"
    log "RTT $rtt ms, loss $loss %: $t, $(size_text "$kib")"
    read -r secs rc < <(timed "${CMD[@]}")
    stop_servers veth
    link_down
    bytes=$((kib << 10))
    if [ "$rc" = 124 ]; then
      W_NOTE[$id]="timed out after ${RUN_TIMEOUT} s"
    elif [ "$rc" != 0 ]; then
      W_NOTE[$id]="failed (exit $rc: $(head -c 200 "$work/client.err" | tr '\n' ' '))"
    else
      W_MBPS[$id]=$(awk -v b="$bytes" -v s="$secs" 'BEGIN{printf "%.2f", b / 1e6 / s}')
    fi
    if cmp -s "$OUTFILE" "$work/srv/$(file_kib "$kib")"; then W_SAME[$id]=yes; else W_SAME[$id]=no; fi
  fi
  W_Q50[$id]=$L_Q50 W_Q95[$id]=$L_Q95
  [ -z "${W_KIB[$id]:-}" ] || W_PERBYTE[$id]=$(awk -v l="$L_BYTES" -v k="${W_KIB[$id]}" 'BEGIN{printf "%.3f", l / (k * 1024)}')
  echo "$id: ${W_MBPS[$id]:-} MB/s, queue ${L_Q50}/${L_Q95} ms, ${W_NOTE[$id]:-ok}" >&2
}

# atftp's best windowsize: each of ATFTP_WINDOWS at SWEEP_RTT without loss.
ATFTP_BEST="" SWEEP_TEXT=""
sweep_atftp() {
  local w best=0 id
  for w in $ATFTP_WINDOWS; do
    run_row "$SWEEP_RTT" 0 "atftp-w$w"
    id="$SWEEP_RTT:0:atftp-w$w"
    SWEEP_TEXT+="${SWEEP_TEXT:+, }$w: ${W_MBPS[$id]:-${W_NOTE[$id]}}"
    if [ -n "${W_MBPS[$id]:-}" ] && awk -v a="${W_MBPS[$id]}" -v b="$best" 'BEGIN{exit !(a > b)}'; then
      best=${W_MBPS[$id]}
      ATFTP_BEST=$w
    fi
  done
  [ -n "$ATFTP_BEST" ] || die "atftp moved no file at any windowsize of $ATFTP_WINDOWS"
}

# ---------------------------------------------------------------------------
# Two flows at once on one link at PAIR_RTT without loss: "flows" rows with
# each flow's MB/s and share, and the queue they shared.
declare -A P_MBPS=() P_NOTE=() P_Q50=() P_Q95=()
PAIRS=()
# pair_download KEY KIB DIR: one of ours in the background; its "secs rc" go
# to $work/pair-KEY.
pair_download() {
  download_cmd ours-sr "$2" "$3"
  timed "${CMD[@]}" >"$work/pair-$1" &
  PAIR_PIDS+=($!)
}
pair_result() {  # pair_result KEY KIB OUTFILE LABEL
  local secs rc
  read -r secs rc <"$work/pair-$1"
  PAIRS+=("$4")
  if [ "$rc" != 0 ]; then
    P_NOTE[$4]="failed (exit $rc)"
  elif ! cmp -s "$3" "$work/srv/$(file_kib "$2")"; then
    P_NOTE[$4]="the file differs"
  else
    P_MBPS[$4]=$(awk -v b=$(($2 << 10)) -v s="$secs" 'BEGIN{printf "%.2f", b / 1e6 / s}')
  fi
}
run_pairs() {
  local kib p
  kib=$(size_kib ours-sr "$PAIR_RTT" 0)
  make_file_kib "$kib"

  log "two of ours at once, RTT $PAIR_RTT ms, $(size_text "$kib") each"
  link_up "$PAIR_RTT" 0
  start_server veth ours "$PORT_OURS"
  PAIR_PIDS=()
  pair_download one "$kib" "$work/dl-one"
  local out_one=$OUTFILE
  pair_download two "$kib" "$work/dl-two"
  local out_two=$OUTFILE
  for p in "${PAIR_PIDS[@]}"; do wait "$p"; done
  stop_servers veth
  link_down
  pair_result one "$kib" "$out_one" "two of ours: the first"
  pair_result two "$kib" "$out_two" "two of ours: the second"
  P_Q50["two of ours: the first"]=$L_Q50 P_Q95["two of ours: the first"]=$L_Q95
  P_Q50["two of ours: the second"]=$L_Q50 P_Q95["two of ours: the second"]=$L_Q95

  log "ours beside one iperf3 flow, RTT $PAIR_RTT ms"
  link_up "$PAIR_RTT" 0
  start_server veth ours "$PORT_OURS"
  tcp_server
  # TCP for the whole of our download: it starts together and runs longer.
  tcp_client $((RUN_SECS + 4)) "$work/pair-tcp.json" &
  local tcp_client_pid=$!
  PAIR_PIDS=()
  pair_download beside "$kib" "$work/dl-beside"
  wait "${PAIR_PIDS[0]}"
  wait "$tcp_client_pid" || true
  stop_pid "$TCP_PID"
  stop_servers veth
  link_down
  pair_result beside "$kib" "$OUTFILE" "ours beside TCP: ours"
  local tcp="ours beside TCP: TCP (iperf3)" mbps=""
  PAIRS+=("$tcp")
  read -r mbps _ < <(tcp_result "$work/pair-tcp.json") || true
  if [ -n "$mbps" ]; then P_MBPS[$tcp]=$mbps; else P_NOTE[$tcp]="iperf3 failed"; fi
  P_Q50["ours beside TCP: ours"]=$L_Q50 P_Q95["ours beside TCP: ours"]=$L_Q95
  P_Q50[$tcp]=$L_Q50 P_Q95[$tcp]=$L_Q95
  PAIR_KIB=$kib
}

# ---------------------------------------------------------------------------
# N of ours at once on one link at MANY_RTT without loss, each with a file
# of its share of what the link carries in MANY_SECS: together (their bytes
# over the time until the last one ended) against the link, Jain's index
# over their speeds ((sum x)^2 / (n sum x^2): 1 when all are equal, 1/n
# when one takes everything), the slowest and fastest, and the queue.
declare -A M_KIB=() M_TOTAL=() M_JAIN=() M_LOW=() M_HIGH=() M_Q50=() M_Q95=() M_NOTE=()
run_many() {
  local n=$1 kib i secs rc speeds="" failed=0 longest=0 out
  kib=$(awk -v l="$(link_bytes_per_s)" -v t="$MANY_SECS" -v n="$n" 'BEGIN{printf "%d", l * t / n / 1024}')
  make_file_kib "$kib"
  log "$n of ours at once, RTT $MANY_RTT ms, $(size_text "$kib") each"
  link_up "$MANY_RTT" 0
  SERVE_EXTRA=(--max-transfers $((n > 32 ? n : 32)) --max-per-client "$n")
  start_server veth ours "$PORT_OURS"
  SERVE_EXTRA=()
  local many_pids=()
  for ((i = 0; i < n; i++)); do
    download_cmd ours-sr "$kib" "$work/many-$i"
    timed "${CMD[@]}" >"$work/many-$i.t" &
    many_pids+=($!)
  done
  for i in "${many_pids[@]}"; do wait "$i"; done
  stop_servers veth
  link_down
  for ((i = 0; i < n; i++)); do
    read -r secs rc <"$work/many-$i.t"
    out=$work/many-$i/$(file_kib "$kib")
    if [ "$rc" != 0 ] || ! cmp -s "$out" "$work/srv/$(file_kib "$kib")"; then
      failed=$((failed + 1))
      continue
    fi
    speeds+="$(awk -v b=$((kib << 10)) -v s="$secs" 'BEGIN{printf "%.4f", b / 1e6 / s}') "
    longest=$(awk -v a="$longest" -v b="$secs" 'BEGIN{print (b > a) ? b : a}')
    rm -rf "$work/many-$i"
  done
  M_KIB[$n]=$kib M_Q50[$n]=$L_Q50 M_Q95[$n]=$L_Q95
  [ "$failed" -eq 0 ] || M_NOTE[$n]="$failed of $n failed or differ"
  read -r "M_TOTAL[$n]" "M_JAIN[$n]" "M_LOW[$n]" "M_HIGH[$n]" < <(awk -v s="$speeds" -v t="$longest" \
    -v b=$((kib << 10)) 'BEGIN {
      n = split(s, x, " "); lo = 1e18; hi = 0
      for (i = 1; i <= n; i++) {sum += x[i]; sq += x[i] * x[i]; if (x[i] < lo) lo = x[i]; if (x[i] > hi) hi = x[i]}
      if (n == 0 || t == 0) {print "- - - -"; exit}
      printf "%.2f %.3f %.2f %.2f\n", n * b / 1e6 / t, sum * sum / (n * sq), lo, hi}')
}
many_table() {
  local n total
  for n in $MANY; do
    total=${M_TOTAL[$n]}
    [ "$total" = - ] && total=""
    printf '%s\t%s\t%s\t%s\t%s\t%s–%s\t%s\t%s\t%s\n' "$n" "$(size_text "${M_KIB[$n]}")" "${M_TOTAL[$n]}" \
      "$(share "$total")" "${M_JAIN[$n]}" "${M_LOW[$n]}" "${M_HIGH[$n]}" "${M_Q50[$n]}" "${M_Q95[$n]}" \
      "${M_NOTE[$n]:-all identical}"
  done | md_table rrrrrrrrl "flows" "file each" "MB/s together" "share of ${RATE_MBIT} Mbit/s" \
    "Jain's index" "MB/s per flow (least–most)" "queue median (ms)" "queue p95 (ms)" "files"
}
many_section() {
  cat <<EOF
Measured $(date -u '+%Y-%m-%d %H:%M UTC') by \`bench/wan.sh\` at commit \`$COMMIT\`$DIRTY, across the link above (${RATE_MBIT} Mbit/s each way, a drop-tail queue of one bandwidth-delay product, ${MANY_RTT} ms, no loss): our selective-repeat downloads at once from one serve, all started together, each with a file of its share of what the link carries in ${MANY_SECS} s. Together is their bytes over the time until the last one ended, handshakes included; the queue holds ${MANY_RTT} ms at most.

$(many_table)
EOF
}

# ---------------------------------------------------------------------------
# Report.
share() { awk -v m="$1" -v l="$(link_bytes_per_s)" 'BEGIN{if (m == "") print ""; else printf "%.1f %%", 100 * m * 1e6 / l}'; }
tool_text() {
  # shellcheck disable=SC2016 # the backquotes are Markdown's
  case $1 in
    ours-sr) printf 'download → serve\t`-r selective_repeat`' ;;
    ours-snw) printf 'download → serve\t`-r stop_and_wait`' ;;
    atftp-w*) printf 'atftp → atftpd\t`--option "blksize 1400" --option "windowsize %s"`' "${1#atftp-w}" ;;
    tcp) printf 'TCP (iperf3 -R)\t%s, %s s' "$TCP_CC" "$RUN_SECS" ;;
  esac
}
rows_table() {
  local id rtt loss t moved
  for id in "${ROWS[@]}"; do
    IFS=: read -r rtt loss t <<<"$id"
    moved=$(size_text "${W_KIB[$id]:-0}")
    [ "$t" = tcp ] && moved="$moved moved"
    printf '%s\t%s %%\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rtt" "$loss" "$(tool_text "$t")" "$moved" \
      "${W_MBPS[$id]:-${W_NOTE[$id]}}" "$(share "${W_MBPS[$id]:-}")" "${W_Q50[$id]}" "${W_Q95[$id]}" \
      "${W_PERBYTE[$id]:-}" "${W_SAME[$id]:-}"
  done | md_table rrllrrrrrrl "RTT (ms)" "loss each way" "tool" "options" "file" "MB/s" \
    "share of ${RATE_MBIT} Mbit/s" "queue median (ms)" "queue p95 (ms)" "link bytes per file byte" "file identical"
}
pairs_table() {
  local p
  for p in "${PAIRS[@]}"; do
    printf '%s\t%s\t%s\t%s\t%s\n' "$p" "${P_MBPS[$p]:-${P_NOTE[$p]}}" "$(share "${P_MBPS[$p]:-}")" \
      "${P_Q50[$p]:-}" "${P_Q95[$p]:-}"
  done | md_table lrrrr "flow" "MB/s" "share of ${RATE_MBIT} Mbit/s" "queue median (ms), shared" \
    "queue p95 (ms), shared"
}
section() {
  cat <<EOF
Measured $(date -u '+%Y-%m-%d %H:%M UTC') by \`bench/wan.sh\` at commit \`$COMMIT\`$DIRTY.
Machine: $(nproc) CPUs ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), kernel $(uname -r); load average $LOAD_BEFORE before the runs, $LOAD_AFTER after.
Tools: atftp $ATFTP_VERSION, atftpd $ATFTPD_VERSION; $(iperf3 --version | head -1 | awk '{print $1, $2}'), TCP congestion control $TCP_CC.
Link: ${RATE_MBIT} Mbit/s each way ($(awk -v b="$(link_bytes_per_s)" 'BEGIN{printf "%.1f", b / 1e6}') MB/s), half the round trip as delay each way, a drop-tail queue of one bandwidth-delay product each way, loss drawn with seed $SEED.
File sizes aim at about ${RUN_SECS} s of transfer at the speed each tool is expected to reach (at most ${SIZE_MIB} MiB); MB/s is the file's bytes over the time from the client's start to its exit, handshake included. The queue's delay is the wait of the packets from the servers to the clients before their own serialization; link bytes count IP packets both ways (headers, ACKs, retransmissions, and what the queue dropped or the loss took).
$([ -z "$ATFTP_BEST" ] || echo "atftp's best windowsize at ${SWEEP_RTT} ms without loss, from ${ATFTP_WINDOWS// /, } (MB/s): **${ATFTP_BEST}** ($SWEEP_TEXT).")

$(rows_table)
EOF
  [ "$FLOWS" = 1 ] || return 0
  cat <<EOF

Two flows at once, ${PAIR_RTT} ms, no loss; each of ours moves $(size_text "$PAIR_KIB"), TCP runs for $((RUN_SECS + 4)) s from the same start:

$(pairs_table)
EOF
}

# ---------------------------------------------------------------------------
setup_packages
apt_install iperf3
setup_build
cmake --build "$root/build-bench" -j"$(nproc)" --target linkem >/dev/null
LINKEM=$root/build-bench/bench/linkem/linkem
setup_files

log "namespaces $NS_SRV and $NS_CLI"
ip netns del "$NS_SRV" 2>/dev/null || true
ip netns del "$NS_CLI" 2>/dev/null || true
ip netns add "$NS_SRV"
ip netns add "$NS_CLI"
netns_made=1
TCP_CC=${TCP_CONGESTION:-$(ip netns exec "$NS_SRV" sysctl -n net.ipv4.tcp_congestion_control)}

LOAD_BEFORE=$(loadavg)
[[ " $TOOLS " == *" atftp-best "* ]] && sweep_atftp
for rtt in $RTTS; do
  for loss in $LOSSES; do
    for t in $TOOLS; do
      [ "$t" = atftp-best ] && t=atftp-w$ATFTP_BEST
      run_row "$rtt" "$loss" "$t"
      ROWS+=("$rtt:$loss:$t")
    done
  done
done
[ "$FLOWS" = 1 ] && run_pairs
for n in $MANY; do run_many "$n"; done
LOAD_AFTER=$(loadavg)

# Each table in a section of its own on the page, written only when it ran.
write_section() {  # write_section NAME TEXT
  echo
  echo "$2"
  if ! grep -q "^<!-- $1:begin -->\$" "$OUT"; then
    printf '\n<!-- %s:begin -->\n<!-- %s:end -->\n' "$1" "$1" >>"$OUT"
  fi
  put_section "$1" "$2" "$OUT"
}
[ ${#ROWS[@]} -eq 0 ] || write_section wan "$(section)"
[ -z "$MANY" ] || write_section wanmany "$(many_section)"
echo
echo "written: $OUT"
