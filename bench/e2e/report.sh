# shellcheck shell=bash disable=SC2034,SC2153,SC2154
# (the parts share their globals with bench/e2e.sh and with each other)
# Reporting for bench/e2e.sh: one Markdown table renderer (md_table) for
# every table, the rows of the timed runs, the goals with their verdicts, and
# the section written into docs/performance.md between the "e2e:begin" and
# "e2e:end" markers (the rest of the page is kept).
#
# Sourced by bench/e2e.sh after bench/e2e/measure.sh, whose results (R_*,
# GROUP_ROWS, LIMIT_*, PAIR_*, C_MBPS, W_*, ...) it reads. Needs awk and jq.

# md_table ALIGN HEADER...: a Markdown table of the tab-separated rows on
# stdin; ALIGN has one letter per column, l or r. Short rows are padded.
md_table() {
  local align=$1
  shift
  { (IFS=$'\t' && echo "$*"); cat; } | awk -F'\t' -v align="$align" '
    function row(   i, s) {
      s = "|"
      for (i = 1; i <= n; i++) s = s ($i == "" ? " |" : " " $i " |")
      print s
    }
    NR == 1 {
      n = NF
      row()
      s = "|"
      for (i = 1; i <= n; i++) s = s (substr(align, i, 1) == "r" ? "---:|" : "---|")
      print s
      next
    }
    {row()}'
}

mbps() { awk -v b="${R_BYTES[$1]}" -v t="$2" 'BEGIN{if (t == "") print ""; else printf "%.1f", b / 1e6 / t}'; }
ratio() {  # speed of $1 divided by speed of $2
  local a=${R_MEDIAN[$1]:-} b=${R_MEDIAN[$2]:-}
  if [ -z "$a" ] || [ -z "$b" ]; then echo "n/a"; return; fi
  awk -v a="$a" -v b="$b" -v ba="${R_BYTES[$1]}" -v bb="${R_BYTES[$2]}" \
    'BEGIN{printf "%.2f", (ba / a) / (bb / b)}'
}
mib() { awk -v k="${1:-0}" 'BEGIN{printf "%.1f", k / 1024}'; }  # KiB to MiB

# runs_table REFERENCE ID...: the timed rows, "×… faster" against REFERENCE.
runs_table() {
  local ref=$1 id
  shift
  for id in "$@"; do
    if [ -z "${R_MEDIAN[$id]}" ]; then
      printf '%s\t%s\t%s\n' "${R_TOOL[$id]}" "${R_OPTS[$id]}" "${R_NOTE[$id]}"
      continue
    fi
    printf '%s\t%s\t%s\t%s–%s\t%s\t%s\t%s\t%s\t%s\n' "${R_TOOL[$id]}" "${R_OPTS[$id]}" \
      "$(mbps "$id" "${R_MEDIAN[$id]}")" "$(mbps "$id" "${R_MAX[$id]}")" "$(mbps "$id" "${R_MIN[$id]}")" \
      "$(ratio "$ref" "$id")" "${R_CPU[$id]}" "${R_SRVCPU[$id]}" "$(mib "${R_RSS[$id]}")" "${R_OTHER[$id]}"
  done | md_table llrrrrrrr "tool" "options" "MB/s (median)" "MB/s (slowest–fastest run)" \
    "our selective repeat is ×… faster" "client CPU ms/MB (user+sys)" "server CPU ms/MB" \
    "client peak RSS (MiB)" "other programs (CPUs busy)"
}

cpu_ratio() {  # cpu_ratio ARRAY ID1 ID2: CPU per byte of ID1 over ID2's
  local -n cpu=$1
  local a=${cpu[$2]:-} b=${cpu[$3]:-}
  if [ -z "$a" ] || [ -z "$b" ]; then echo "n/a"; return; fi
  awk -v a="$a" -v b="$b" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "n/a" }'
}
verdict() {  # verdict VALUE OP LIMIT
  if [ "$1" = "n/a" ] || [ -z "$1" ]; then echo "n/a"; return; fi
  awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN{ok = (op == ">=") ? v >= l : v < l; print ok ? "met" : "**not met**"}'
}
goal() {  # goal TEXT MEASURED VALUE OP LIMIT: one row of the goals table
  printf '%s\t%s\t%s\n' "$1" "$2" "$(verdict "$3" "$4" "$5")"
}
goals_rows() {
  local r v pct kept want short
  r=$(ratio ours-sr atftp-w16)
  goal "selective repeat ≥ 2.0× atftp \`blksize 1400\` + \`windowsize 16\` (loopback)" "${r}×" "$r" ">=" 2.0
  if [ -n "$SHAPE" ]; then
    goal "selective repeat ≥ 75 % of the machine's limit, the best window-16 shape (\`$LIMIT_W16_MODE\`, ${PAIR_SHAPE[sr]} MB/s), median ratio of $PAIRS interleaved pairs" \
      "${PAIR_PCT[sr]} %" "${PAIR_PCT[sr]}" ">=" 75
    goal "stop-and-wait ≥ 75 % of the machine's limit, lock-step with a ≤ 50 µs spin (${PAIR_SHAPE[snw]} MB/s), median ratio of $PAIRS interleaved pairs" \
      "${PAIR_PCT[snw]} %" "${PAIR_PCT[snw]}" ">=" 75
  fi
  r=$(cpu_ratio R_CPU ours-sr atftp-w16)
  goal "\`download\` CPU per GiB ≤ 0.5× atftp's (\`windowsize 16\`)" "${r}×" "$r" "<" 0.500001
  r=$(cpu_ratio R_SRVCPU ours-sr atftp-w16)
  goal "\`serve\` CPU per GiB ≤ 0.35× atftpd's (\`windowsize 16\`)" "${r}×" "$r" "<" 0.350001
  local last=${CLIENTS##* } first=${CLIENTS%% *}
  if [ -n "${C_MBPS[$last]:-}" ]; then
    goal "$last concurrent clients together ≥ $first client" "${C_MBPS[$last]} vs ${C_MBPS[$first]} MB/s" \
      "${C_MBPS[$last]}" ">=" "${C_MBPS[$first]}"
    r=$(mib "$SERVE_HWM_KIB")
    goal "\`serve\` peak resident memory < 64 MiB" "$r MiB" "$r" "<" 64
  fi
  r=$(awk -v k="${R_RSS[ours-sr]:-0}" 'BEGIN{printf "%.1f", k * 1024 / 1e6}')
  goal "client peak RSS < 10 MB, selective repeat" "$r MB" "$r" "<" 10
  r=$(awk -v k="${R_RSS[ours-snw]:-0}" 'BEGIN{printf "%.1f", k * 1024 / 1e6}')
  goal "client peak RSS < 10 MB, stop-and-wait" "$r MB" "$r" "<" 10
  for short in "${BASE_REVS[@]}"; do
    for v in sr snw; do
      if [ -z "${R_MEDIAN[rev-$short-$v]:-}" ] || [ -z "${R_MEDIAN[ours-$v]:-}" ]; then continue; fi
      goal "client CPU per MB no worse than at \`$short\`, $([ $v = sr ] && echo selective repeat || echo stop-and-wait)" \
        "${R_CPU[ours-$v]} vs ${R_CPU[rev-$short-$v]} ms/MB" "${R_CPU[ours-$v]}" "<" \
        "$(awk -v c="${R_CPU[rev-$short-$v]}" 'BEGIN{print c + 0.005}')"
    done
  done
  if [ -n "${GROUP_ROWS[veth]:-}" ]; then
    pct=${LOSS_PCTS%% *}
    r=$(ratio "loss$pct-ours-sr" "loss$pct-atftp-w16-t1")
    goal "selective repeat ≥ 50× atftp \`windowsize 16\` with 1-s timeouts, $pct % loss each way" "${r}×" "$r" ">=" 50
    for pct in $LOSS_PCTS; do
      case $pct in 1) want=50 ;; 5) want=20 ;; *) continue ;; esac
      kept=$(ratio "loss$pct-ours-sr" loss0-ours-sr)
      [ "$kept" = n/a ] || kept=$(awk -v r="$kept" 'BEGIN{printf "%.0f", 100 * r}')
      goal "selective repeat under $pct % loss each way keeps ≥ $want % of its speed on the same link without loss" \
        "${kept} %" "$kept" ">=" "$want"
    done
    for pct in 0 1; do
      [ -n "${W_RATIO[$pct]:-}" ] || continue
      want=$([ "$pct" = 0 ] && echo 1.01 || echo 1.10)
      goal "bytes \`serve\` puts on the wire ≤ ${want} × the file, $pct % loss each way" "${W_RATIO[$pct]}×" \
        "${W_RATIO[$pct]}" "<" "$(awk -v w="$want" 'BEGIN{print w + 1e-9}')"
    done
  fi
}

# ---------------------------------------------------------------------------
# The section's paragraphs.

limits_text() {
  if [ -z "$SHAPE" ]; then
    echo "The machine's own limit was not measured: $SHAPE_NOTE; the goals against it are left out."
    return
  fi
  cat <<EOF
The machine's own limit, measured in the same run by \`shape.c\` (two
minimal processes exchanging exactly our datagram shapes over loopback, one
ACK per DATA, the receiver writing through a 64 KiB buffer; median of
$SHAPE_RUNS runs of ${SIZE_MIB} MiB): window 16 with recvmmsg/sendmmsg
**${LIMIT_BATCH:-n/a} MB/s**, the same polling up to 50 µs before blocking
**${LIMIT_BATCHSPIN:-n/a} MB/s**, the window in one \`UDP_SEGMENT\` send with
\`UDP_GRO\` receives **${LIMIT_GSO:-n/a} MB/s**; lock-step with a
≤ 50 µs poll before blocking **${LIMIT_SPIN:-n/a} MB/s**.

Ours against that limit is timed interleaved, since on a shared machine two
timings minutes apart differ more than the programs do: $PAIRS pairs, each a
run of ours (\`download\` from start to exit over 127.0.0.1, the file
checked) followed at once by a run of the shape, both ${SIZE_MIB} MiB, and
the ratio taken within each pair. Our selective repeat against the best
window-16 shape above (\`$LIMIT_W16_MODE\`) reaches **${PAIR_PCT[sr]} %**
(median of the per-pair ratios; pairs from ${PAIR_LOW[sr]} to ${PAIR_HIGH[sr]} %;
medians ${PAIR_OURS[sr]} against ${PAIR_SHAPE[sr]} MB/s). Our stop-and-wait
against the lock-step \`spin\` shape reaches **${PAIR_PCT[snw]} %** (pairs
from ${PAIR_LOW[snw]} to ${PAIR_HIGH[snw]} %; medians ${PAIR_OURS[snw]}
against ${PAIR_SHAPE[snw]} MB/s).
EOF
}

micro_rows() {
  jq -r '
    .benchmarks[] | select(.aggregate_name == "median") |
    ["`\(.run_name)`", "\(.real_time | . * 10 | round / 10) \(.time_unit)",
     (if .bytes_per_second then "\(.bytes_per_second / 1e9 | . * 100 | round / 100) GB/s"
      elif .items_per_second then "\(.items_per_second / 1e6 | . * 10 | round / 10) M datagrams/s"
      else "" end)] | @tsv' "$work/micro.json"
}

section() {
  local lo=() busy=() veth=() pct level
  read -r -a lo <<<"${GROUP_ROWS[lo]:-}"
  read -r -a busy <<<"${GROUP_ROWS[lo-busy]:-}"
  read -r -a veth <<<"${GROUP_ROWS[veth]:-}"
  cat <<EOF
Measured $(date -u '+%Y-%m-%d %H:%M UTC') by \`bench/e2e.sh\` at commit \`$COMMIT\`$DIRTY.
Machine: $(nproc) CPUs ($(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo)), $(awk '/MemTotal/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo), kernel $(uname -r).
System calls here (bench/syscost.c, a tight loop of each): getppid ${SC_GETPPID} µs, an empty non-blocking recv ${SC_RECV} µs, sched_yield ${SC_YIELD} µs per call.
Tools: hyperfine $HYPERFINE_VERSION; atftp $ATFTP_VERSION, atftpd $ATFTPD_VERSION; tftp-hpa $TFTP_HPA_VERSION, tftpd-hpa $TFTPD_HPA_VERSION.

### Over 127.0.0.1

One ${SIZE_MIB} MiB file of random bytes, $RUNS timed runs after $WARMUP warm-up per tool
(hyperfine \`-N\`, the whole client process from start to exit). Load average
(1, 5, 15 min) before the timings: $LOAD_BEFORE; after: $LOAD_AFTER.

$(runs_table ours-sr "${lo[@]}")

MB/s is ${SIZE_MIB} MiB ($((SIZE_MIB << 20)) bytes) divided by the median wall time, with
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

$(limits_text)

Several selective-repeat clients of one \`serve\` at once (the same file,
started together, every copy checked): $(for n in $CLIENTS; do printf '%s: **%s MB/s** together; ' "$n" "${C_MBPS[$n]:-n/a}"; done)
\`serve\`'s peak resident memory over the whole loopback run:
**$(mib "${SERVE_HWM_KIB:-0}") MiB**.
EOF
  echo
  if ((${#busy[@]})); then
    cat <<EOF
### Over 127.0.0.1, one CPU kept busy by another program

The same servers and file while a CPU-bound loop (\`sh -c 'while :; do :; done'\`,
the way a compiler would) keeps one of the $(nproc) CPUs busy; nothing is timed
again here.

$(runs_table busy-ours-sr "${busy[@]}")

EOF
  fi
  if ((${#veth[@]})); then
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

$(runs_table loss0-ours-sr "${veth[@]}")

What \`serve\` put on the wire, over $WIRE_RUNS more downloads by selective
repeat per level (its UDP datagrams counted by an nftables input rule on the
client's side as they arrive, before any drop; bytes are UDP payloads, our
9-byte header included). Both ends of the veth pair carry one datagram per
packet (\`gso_max_segs 1\`), so a segmented send is cut apart before the link
and the loss falls on single datagrams, as on a real network:

$(for level in "${wire_levels[@]}"; do printf '%s %%\t%s\t%s\n' "$level" "${W_RATIO[$level]}" "${W_DGRAMS[$level]}"; done |
      md_table lrr "loss each way" "bytes sent ÷ file size" "datagrams sent ÷ chunks of 1400 bytes")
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
  goals_rows | md_table lrl "goal" "measured" ""
  if [ "$MICRO" = 1 ]; then
    cat <<EOF

### Microbenchmarks

\`build-bench/bench/micro\` (Google Benchmark, median of 5 repetitions).
\`checksum\` and \`memcpy\` over the same sizes; the datagram rows handle one
full DATA datagram (9-byte header, 1400-byte payload).

$(micro_rows | md_table lrr "benchmark" "time" "throughput")
EOF
  fi
}

# write_report: prints the section and puts it into OUT between the markers.
write_report() {
  local text
  text=$(section)
  echo
  echo "$text"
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
  put_section e2e "$text" "$OUT"
  echo
  echo "written: $OUT"
}

# put_section NAME TEXT FILE: TEXT replaces what FILE holds between the
# "NAME:begin" and "NAME:end" markers; the rest of FILE is kept.
put_section() {
  local name=$1 file=$3
  printf '%s\n' "$2" >"$work/section-$name.md"
  awk -v sec="$work/section-$name.md" -v begin="<!-- $name:begin -->" -v end="<!-- $name:end -->" '
    $0 == begin {print; while ((getline line < sec) > 0) print line; skip = 1; next}
    $0 == end {skip = 0}
    !skip' "$file" >"$work/page-$name.md"
  cp "$work/page-$name.md" "$file"
}
