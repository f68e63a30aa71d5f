# shellcheck shell=bash disable=SC2034,SC2153,SC2154
# (the parts share their globals with bench/e2e.sh and with each other)
# Measuring for bench/e2e.sh. The timed downloads are one table of runs
# (plan_runs: a row per tool, options, link and loss, size and count), and one
# driver (run_rows) times the rows of a link with hyperfine and checks every
# downloaded file against the served one. Beside it: the limit program timed
# interleaved with ours (measure_limits), several clients of one serve at once
# (measure_clients), the bytes serve puts on the lossy link (measure_wire),
# the system-call costs and the microbenchmarks.
#
# Sourced by bench/e2e.sh after bench/e2e/setup.sh, whose servers, files and
# link it uses; results go into the R_*, LIMIT_*, PAIR_*, C_MBPS and W_*
# variables that bench/e2e/report.sh reads. Needs hyperfine, jq and
# /usr/bin/time.

# ---------------------------------------------------------------------------
# The table of runs, one a row: LINK LOSS TOOL MIB RUNS WARMUP.
#   LINK  lo (127.0.0.1), lo-busy (127.0.0.1 while a CPU-bound loop keeps one
#         CPU busy) or veth (two namespaces, LOSS % dropped each way)
#   TOOL  ours-sr, ours-snw (download → serve by selective repeat or
#         stop-and-wait), rev-SHORT-sr, rev-SHORT-snw (the same at an earlier
#         commit), atftp-1400, atftp-w16, atftp-w16-t1 (atftp → atftpd with
#         blksize 1400, windowsize 16, 1-s timeouts), tftp-hpa
#   MIB   the file's size; RUNS, WARMUP the hyperfine runs
# Rows run in this order, a link's rows when that link is up. The table is
# kept in PLAN, one string a row.
PLAN=()
plan_runs() {
  local t pct rev revs_sr=() revs_all=()
  for rev in "${BASE_REVS[@]}"; do revs_sr+=("rev-$rev-sr"); revs_all+=("rev-$rev-sr" "rev-$rev-snw"); done
  for t in ours-sr ours-snw "${revs_all[@]}" atftp-1400 atftp-w16 tftp-hpa; do
    echo "lo 0 $t $SIZE_MIB $RUNS $WARMUP"
  done
  if [ "$CONTENDED" = 1 ]; then
    for t in ours-sr ours-snw atftp-1400 atftp-w16; do echo "lo-busy 0 $t $SIZE_MIB $RUNS $WARMUP"; done
  fi
  if [ "$LOSS" = 1 ]; then
    # The same link without loss first: the reference for the lossy runs.
    for t in ours-sr "${revs_sr[@]}"; do echo "veth 0 $t $LOSS_SIZE_MIB $LOSS_RUNS 0"; done
    for pct in $LOSS_PCTS; do
      for t in ours-sr "${revs_sr[@]}"; do echo "veth $pct $t $LOSS_SIZE_MIB $LOSS_RUNS 0"; done
      # At the first level only: at 5 % one run takes minutes.
      if [ "$pct" = "${LOSS_PCTS%% *}" ]; then
        for t in ours-snw atftp-w16-t1; do echo "veth $pct $t $LOSS_SIZE_MIB $LOSS_RUNS 0"; done
      fi
    done
  fi
}

# id_of LINK LOSS TOOL: the row's key in the R_* arrays.
id_of() {
  case $1 in
    lo) echo "$3" ;;
    lo-busy) echo "busy-$3" ;;
    veth) echo "loss$2-$3" ;;
  esac
}

# tool TOOL LINK LOSS FILE DIR: sets T_LABEL and T_OPTS (the table's first two
# columns), T_SERVER (the key of its server in SRV_PID), T_CMD (the download
# of FILE into DIR) and T_OUT (the file it writes).
tool() {
  local t=$1 link=$2 loss=$3 file=$4 dir=$5 srvlink=lo host=127.0.0.1 dl=$DOWNLOAD proto host_opt=()
  [ "$link" = veth ] && srvlink=veth && host=$ADDR_SRV && host_opt=(-H "$ADDR_SRV")
  T_OUT=$dir/$file
  case $t in
    ours-* | rev-*)
      T_LABEL="download → serve" T_SERVER=$srvlink:ours
      if [ "${t%%-*}" = rev ]; then
        local short=${t#rev-}
        short=${short%-*}
        dl=${BASE_DOWNLOAD[$short]} T_LABEL="download → serve at $short" T_SERVER=$srvlink:rev-$short
      fi
      case ${t##*-} in
        sr) proto=selective_repeat ;;
        snw) proto=stop_and_wait ;;
        *) die "unknown tool $t" ;;
      esac
      T_OPTS="\`-r $proto\`"
      if [ "$link" = lo ] && [ "${t%%-*}" = ours ]; then
        case $proto in
          selective_repeat) T_OPTS+=" (window 16, 1400-byte payload)" ;;
          *) T_OPTS+=" (1400-byte payload)" ;;
        esac
      fi
      T_CMD=("$dl" -q -r "$proto" "${host_opt[@]}" -p "${SRV_PORT[$T_SERVER]}" -d "$dir" -n "$file")
      ;;
    atftp-*)
      T_LABEL="atftp → atftpd" T_SERVER=$srvlink:atftpd
      local o=(--option "blksize 1400") w
      case $t in
        atftp-1400) ;;
        atftp-w16) o+=(--option "windowsize 16") ;;
        atftp-w16-t1) o+=(--option "windowsize 16" --option "timeout 1" --tftp-timeout 1) ;;
        *) die "unknown tool $t" ;;
      esac
      T_CMD=(atftp -g -r "$file" -l "$T_OUT" "${o[@]}" "$host" "${SRV_PORT[$T_SERVER]}")
      T_OPTS=""
      for w in "${o[@]}"; do
        [ "$w" = "${w// /}" ] || w="\"$w\""
        T_OPTS+="${T_OPTS:+ }$w"
      done
      T_OPTS="\`$T_OPTS\`"
      ;;
    tftp-hpa)
      T_LABEL="tftp-hpa → tftpd-hpa" T_SERVER=$srvlink:tftpd-hpa T_OPTS="defaults (\`-m octet\`, 512-byte blocks)"
      T_CMD=(tftp -m octet "$host" "${SRV_PORT[$T_SERVER]}" -c get "$file" "$T_OUT")
      ;;
    *) die "unknown tool $t" ;;
  esac
  [ "$link" = veth ] && T_OPTS+=", $loss %" && T_CMD=(timeout "$LOSS_TIMEOUT" "${T_CMD[@]}")
  [ -n "${SRV_PORT[$T_SERVER]:-}" ] || die "no server for $t on $link"
}

# ---------------------------------------------------------------------------
# Timing one row.

# One row of results is kept in these arrays, keyed by its id; GROUP_ROWS
# holds the ids of each link's rows in the order they ran.
declare -A R_TOOL=() R_OPTS=() R_MEDIAN=() R_MIN=() R_MAX=() R_CPU=() R_RSS=() R_SRVCPU=() R_NOTE=() R_BYTES=() R_OTHER=() GROUP_ROWS=()

# CPU seconds (user+sys, threads and waited-for children) of a process.
proc_cpu() {
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15 + $16 + $17) / hz}' "/proc/$1/stat"
}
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

# bench ID NETNS BYTES SERVER_PID SAMPLE OUTFILE REFERENCE RUNS WARMUP -- COMMAND...
# Times COMMAND with hyperfine (inside NETNS when given), checks OUTFILE against
# REFERENCE after the runs, then runs it once more under /usr/bin/time -v.
# SAMPLE=1 adds the CPU time of the server's children (see sample_children).
# Other programs on this 2-CPU machine change the results (a lock-step
# exchange whose two ends share a CPU wakes its peer far faster), so the CPU
# time spent outside the client and the server during the runs is measured;
# when it exceeds OTHER_MAX CPUs the tool is timed again after a quiet spell,
# up to RETRIES times. A run that exits non-zero marks the row failed; a
# download that differs from the served file stops the whole script.
bench() {
  local id=$1 ns=$2 bytes=$3 spid=$4 sample=$5 outfile=$6 ref=$7 runs=$8 warmup=$9
  shift 10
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
    if [ "$sample" = 1 ]; then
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
      echo "e2e: $id FAILED: a run exited non-zero or timed out" >&2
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

# run_rows LINK [LOSS]: times every row of the table for that link (and loss).
# Under lo-busy nothing is timed again: the busy CPU is the point.
run_rows() {
  local link=$1 want=${2:-0} row l loss t mib runs warmup id ns="" sample file RETRIES=$RETRIES
  [ "$link" = veth ] && ns=$NS_CLI
  [ "$link" = lo-busy ] && RETRIES=0
  for row in "${PLAN[@]}"; do
    read -r l loss t mib runs warmup <<<"$row"
    if [ "$l" != "$link" ] || [ "$loss" != "$want" ]; then continue; fi
    id=$(id_of "$l" "$loss" "$t")
    file=$(file_of "$mib")
    make_file "$mib"
    mkdir -p "$DL/$id"
    tool "$t" "$l" "$loss" "$file" "$DL/$id"
    sample=0
    [ "${T_SERVER#*:}" = tftpd-hpa ] && sample=1
    R_TOOL[$id]=$T_LABEL R_OPTS[$id]=$T_OPTS
    bench "$id" "$ns" $((mib << 20)) "${SRV_PID[$T_SERVER]}" "$sample" "$T_OUT" "$work/srv/$file" \
      "$runs" "$warmup" -- "${T_CMD[@]}"
    GROUP_ROWS[$link]+=" $id"
  done
}

# The same servers while another program keeps one of the CPUs busy, as a
# compiler or any CPU-bound job would: no quiet spell is waited for here.
measure_busy() {
  log "loopback, one CPU kept busy by another program"
  timeout 900 sh -c 'while :; do :; done' &
  local busy=$!
  pids+=("$busy")
  run_rows lo-busy
  stop_pid "$busy"
}

# ---------------------------------------------------------------------------
# The machine's limit (the limit program, shape.c): median MB/s of SHAPE_RUNS
# runs of each shape, the window-16 limit being the best of batch, batchspin
# and gso. Then the ratios the goals use, timed interleaved so that ours and
# the shape see the same machine: PAIRS times a run of ours then a run of the
# shape at once, same file size, and the ratio of each pair.
LIMIT_BATCH="" LIMIT_BATCHSPIN="" LIMIT_GSO="" LIMIT_W16="" LIMIT_W16_MODE="" LIMIT_SPIN=""
shape_once() {  # shape_once MODE W MIB: prints the shape's MB/s
  local out
  out=$("$SHAPE" "$1" "$2" "$3" "$work/shape.bin") || die "the limit program failed: $SHAPE $1 $2 $3"
  awk '{print $(NF - 1)}' <<<"$out"
}
median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }
shape_median() {  # shape_median MODE W
  local i
  for ((i = 0; i < SHAPE_RUNS; i++)); do shape_once "$1" "$2" "$SIZE_MIB"; done | median
}
# ours_once TOOL: one download over loopback from start to exit, checked; prints MB/s.
ours_once() {
  local file t0 t1
  file=$(file_of "$SIZE_MIB")
  mkdir -p "$DL/pair-$1"
  tool "$1" lo 0 "$file" "$DL/pair-$1"
  rm -f "$T_OUT"
  t0=${EPOCHREALTIME/,/.}
  "${T_CMD[@]}" >&2 || die "pair $1: the download failed"
  t1=${EPOCHREALTIME/,/.}
  cmp -s "$T_OUT" "$work/srv/$file" || die "pair $1: the downloaded file differs from the served one"
  awk -v b=$((SIZE_MIB << 20)) -v a="$t0" -v z="$t1" 'BEGIN{printf "%.1f", b / 1e6 / (z - a)}'
}
# pairs KEY TOOL MODE W: PAIRS pairs (ours, then the shape); sets PAIR_OURS,
# PAIR_SHAPE (medians, MB/s), PAIR_PCT (median of the per-pair ratios, %) and
# PAIR_LOW, PAIR_HIGH (their range), each keyed by KEY.
declare -A PAIR_OURS=() PAIR_SHAPE=() PAIR_PCT=() PAIR_LOW=() PAIR_HIGH=()
pairs() {
  local key=$1 t=$2 mode=$3 w=$4 i a b
  : >"$work/pairs-$key"
  for ((i = 0; i < PAIRS; i++)); do
    a=$(ours_once "$t")
    b=$(shape_once "$mode" "$w" "$SIZE_MIB")
    echo "$a $b" >>"$work/pairs-$key"
    echo "pair $key $((i + 1))/$PAIRS: ours $a MB/s, $mode $b MB/s" >&2
  done
  PAIR_OURS[$key]=$(awk '{print $1}' "$work/pairs-$key" | median)
  PAIR_SHAPE[$key]=$(awk '{print $2}' "$work/pairs-$key" | median)
  awk '{printf "%.1f\n", 100 * $1 / $2}' "$work/pairs-$key" | sort -g >"$work/ratios-$key"
  PAIR_PCT[$key]=$(median <"$work/ratios-$key" | awk '{printf "%.0f", $1}')
  PAIR_LOW[$key]=$(head -1 "$work/ratios-$key" | awk '{printf "%.0f", $1}')
  PAIR_HIGH[$key]=$(tail -1 "$work/ratios-$key" | awk '{printf "%.0f", $1}')
}
measure_limits() {
  log "the machine's limit (shape.c), then interleaved with ours"
  make_file "$SIZE_MIB"
  wait_for_quiet
  LIMIT_BATCH=$(shape_median batch 16)
  LIMIT_BATCHSPIN=$(shape_median batchspin 16)
  LIMIT_GSO=$(shape_median gso 16)
  LIMIT_SPIN=$(shape_median spin 1)
  read -r LIMIT_W16_MODE LIMIT_W16 < <(printf '%s %s\n' batch "$LIMIT_BATCH" batchspin "$LIMIT_BATCHSPIN" \
    gso "$LIMIT_GSO" | sort -g -k2 | tail -1)
  wait_for_quiet
  pairs sr ours-sr "$LIMIT_W16_MODE" 16
  pairs snw ours-snw spin 1
  rm -f "$work/shape.bin"
}

# ---------------------------------------------------------------------------
# Several clients of one serve at once: the aggregate speed, every file
# checked, and serve's peak resident memory afterwards.
declare -A C_MBPS=()
measure_clients() {
  log "concurrent clients of one serve ($CLIENTS)"
  local n i c t0 t1 ok clients file
  file=$(file_of "$SIZE_MIB")
  wait_for_quiet
  for n in $CLIENTS; do
    t0=$(date +%s.%N)
    clients=()
    for ((i = 0; i < n; i++)); do
      "$DOWNLOAD" -q -r selective_repeat -p "${SRV_PORT[lo:ours]}" -d "$DL/c$n-$i" -n "$file" &
      clients+=($!)
    done
    ok=1
    for c in "${clients[@]}"; do wait "$c" || ok=0; done
    t1=$(date +%s.%N)
    for ((i = 0; i < n; i++)); do cmp -s "$work/srv/$file" "$DL/c$n-$i/$file" || ok=0; rm -rf "$DL/c$n-$i"; done
    ((ok)) || die "a concurrent download failed or differs ($n clients)"
    C_MBPS[$n]=$(awk -v n="$n" -v b=$((SIZE_MIB << 20)) -v a="$t0" -v z="$t1" 'BEGIN{printf "%.0f", n * b / 1e6 / (z - a)}')
    echo "$n clients: ${C_MBPS[$n]} MB/s together" >&2
  done
  SERVE_HWM_KIB=$(awk '/VmHWM/ {print $2}' "/proc/${SRV_PID[lo:ours]}/status")
}

measure_syscost() { read -r SC_GETPPID SC_RECV SC_YIELD < <("$work/syscost"); }

# ---------------------------------------------------------------------------
# measure_wire LEVEL: WIRE_RUNS downloads by selective repeat across the veth
# pair; serve's UDP payloads (IP and UDP headers taken off) over the file's
# size, and its datagrams over the file's chunks (1400 bytes each).
declare -A W_RATIO=() W_DGRAMS=()
wire_levels=()
measure_wire() {
  local level=$1 p0 b0 p1 b1 i file bytes=$((LOSS_SIZE_MIB << 20))
  file=$(file_of "$LOSS_SIZE_MIB")
  read -r p0 b0 < <(wire_counter)
  for ((i = 0; i < WIRE_RUNS; i++)); do
    rm -f "$DL/wire/$file"
    ip netns exec "$NS_CLI" timeout "$LOSS_TIMEOUT" "$DOWNLOAD" -q -r selective_repeat -H "$ADDR_SRV" \
      -p "${SRV_PORT[veth:ours]}" -d "$DL/wire" -n "$file" || die "wire $level: a download failed"
    cmp -s "$DL/wire/$file" "$work/srv/$file" || die "wire $level: the downloaded file differs from the served one"
  done
  read -r p1 b1 < <(wire_counter)
  W_RATIO[$level]=$(awk -v p=$((p1 - p0)) -v b=$((b1 - b0)) -v n="$WIRE_RUNS" -v f="$bytes" \
    'BEGIN{printf "%.4f", (b - 28 * p) / (n * f)}')
  W_DGRAMS[$level]=$(awk -v p=$((p1 - p0)) -v n="$WIRE_RUNS" -v f="$bytes" \
    'BEGIN{printf "%.4f", p / (n * int((f + 1399) / 1400))}')
  wire_levels+=("$level")
}

# The lossy link's rows: without loss first, then each level of LOSS_PCTS.
measure_lossy() {
  make_file "$LOSS_SIZE_MIB"
  wait_for_quiet
  LOSS_LOAD_BEFORE=$(loadavg)
  run_rows veth 0
  measure_wire 0
  local pct
  for pct in $LOSS_PCTS; do
    set_loss "$pct" || { LOSS_STATE="nftables does not work here"; break; }
    wait_for_quiet
    run_rows veth "$pct"
    measure_wire "$pct"
    loss_counts "$pct"
  done
  LOSS_LOAD_AFTER=$(loadavg)
}

# ---------------------------------------------------------------------------
# The microbenchmarks (Google Benchmark), medians as JSON in $work/micro.json.
measure_micro() {
  log "microbenchmarks"
  wait_for_quiet
  "$root/build-bench/bench/micro" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$work/micro.json" --benchmark_out_format=json >/dev/null
}
