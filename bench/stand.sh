#!/usr/bin/env bash
# Several serves behind one address, as a layer-4 balancer spreads them, and
# one of them killed in the middle of the downloads.
#
# Run by hand, as root, from anywhere in the repository (never in CI):
#
#   bash bench/stand.sh
#
# Network namespaces: a client (ftstand-cli, 10.88.0.2), a balancer
# (ftstand-lb) and SERVES servers (ftstand-s1…, 10.88.K.2), joined by veth
# pairs through the balancer, which routes between them. Clients ask the
# virtual address 10.88.100.1; the balancer's nftables rule sends each new
# flow to one serve by a hash of the client's address and port
# (`jhash ip saddr . udp sport mod SERVES`, the data path of a Kubernetes
# Service in nftables mode), and connection tracking takes the replies back
# from the virtual address. The serves share one directory.
#
# DOWNLOADS downloads of one FILE_MIB-MiB file start at once, each capped by
# serve at RATE bytes per second; at KILL_AT seconds the serve with the most
# of them is killed and taken out of the rule (its clients' flows then meet
# a closed port), and the downloads go on, each with `--retry RETRIES`. The
# report: every download's status and whether its file is identical, how
# many were retried, the bytes each serve sent towards the clients (counted
# by the balancer) against the bytes of the files, and what each retried
# download kept. Without --retry (RETRIES=0) the downloads of the killed
# serve fail, as they must.
#
# Settings (environment variables):
#   SERVES=3  DOWNLOADS=12  FILE_MIB=64  RATE=10000000  KILL_AT=2  RETRIES=5
#   TIMEOUT=120   seconds after which a download is killed
set -euo pipefail

SERVES=${SERVES:-3}
DOWNLOADS=${DOWNLOADS:-12}
FILE_MIB=${FILE_MIB:-64}
RATE=${RATE:-10000000}
KILL_AT=${KILL_AT:-2}
RETRIES=${RETRIES:-5}
TIMEOUT=${TIMEOUT:-120}

root=$(cd "$(dirname "$0")/.." && pwd)
VIP=10.88.100.1
PORT=9000
NS_CLI=ftstand-cli NS_LB=ftstand-lb

die() { printf 'stand: %s\n' "$*" >&2; exit 1; }
log() { printf '\n== %s\n' "$*" >&2; }
[ "$(id -u)" -eq 0 ] || die "run as root (namespaces, nftables)"
command -v nft >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nftables >&2

work=$(mktemp -d /tmp/ft-stand.XXXXXX)
chmod 755 "$work"
server_pids=()
cleanup() {
  local p k
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$NS_CLI" 2>/dev/null || true
  ip netns del "$NS_LB" 2>/dev/null || true
  for ((k = 1; k <= SERVES; k++)); do ip netns del "ftstand-s$k" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log "build (Release, build-bench/)"
cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DFT_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" -j"$(nproc)" --target download serve >/dev/null
DOWNLOAD=$root/build-bench/app/download
SERVE=$root/build-bench/app/serve

# ---------------------------------------------------------------------------
# The stand.
log "namespaces: a client, a balancer and $SERVES serves"
cleanup_ns() { ip netns del "$1" 2>/dev/null || true; }
cleanup_ns "$NS_CLI"
cleanup_ns "$NS_LB"
ip netns add "$NS_CLI"
ip netns add "$NS_LB"
ip -n "$NS_LB" link set lo up
ip netns exec "$NS_LB" sysctl -qw net.ipv4.ip_forward=1
# link NS ADDR LB_ADDR NAME: a veth pair between NS and the balancer.
link() {
  ip link add "$4-lb" netns "$NS_LB" type veth peer name "$4" netns "$1"
  ip -n "$1" addr add "$2/24" dev "$4"
  ip -n "$1" link set "$4" up
  ip -n "$1" link set lo up
  ip -n "$NS_LB" addr add "$3/24" dev "$4-lb"
  ip -n "$NS_LB" link set "$4-lb" up
  ip -n "$1" route add default via "$3"
}
link "$NS_CLI" 10.88.0.2 10.88.0.1 cli
for ((k = 1; k <= SERVES; k++)); do
  cleanup_ns "ftstand-s$k"
  ip netns add "ftstand-s$k"
  link "ftstand-s$k" "10.88.$k.2" "10.88.$k.1" "s$k"
done

# rule K...: the balancer's map over the serves K (their numbers).
rule() {
  local entries="" i=0 k
  for k in "$@"; do
    entries+="${entries:+, }$i : 10.88.$k.2"
    i=$((i + 1))
  done
  ip netns exec "$NS_LB" nft -f - <<EOF
flush ruleset
table ip stand {
  chain pre {
    type nat hook prerouting priority dstnat;
    ip daddr $VIP udp dport $PORT dnat to jhash ip saddr . udp sport mod $# map { $entries }
  }
  chain counted {
    type filter hook forward priority filter;
$(for k in $(seq 1 "$SERVES"); do echo "    iifname \"s$k-lb\" counter comment \"s$k\""; done)
  }
}
EOF
}
# sent K: bytes serve K has sent towards the clients, by the balancer's count.
sent() {
  ip netns exec "$NS_LB" nft list chain ip stand counted | awk -v c="\"s$1\"" '$0 ~ c {
    for (i = 1; i <= NF; i++) if ($i == "bytes") print $(i + 1)}'
}
rule $(seq 1 "$SERVES")

mkdir -p "$work/srv"
head -c $((FILE_MIB << 20)) /dev/urandom >"$work/srv/f.bin"
chmod 644 "$work/srv/f.bin"
for ((k = 1; k <= SERVES; k++)); do
  ip netns exec "ftstand-s$k" "$SERVE" -d "$work/srv" -H 0.0.0.0 -p "$PORT" --max-rate "$RATE" \
    --max-per-client "$DOWNLOADS" >"$work/serve-$k.log" 2>&1 &
  server_pids[k]=$!
done
for ((k = 1; k <= SERVES; k++)); do
  for ((i = 0; i < 50; i++)); do
    [ -n "$(ip netns exec "ftstand-s$k" ss -Hlun "sport = :$PORT")" ] && break
    sleep 0.1
  done
done

# ---------------------------------------------------------------------------
# The downloads, and the kill.
log "$DOWNLOADS downloads of $FILE_MIB MiB at $RATE B/s each; a serve killed at $KILL_AT s"
retry=()
[ "$RETRIES" -gt 0 ] && retry=(--retry "$RETRIES")
start=$EPOCHREALTIME
download_pids=()
for ((d = 0; d < DOWNLOADS; d++)); do
  mkdir -p "$work/dl-$d"
  (
    rc=0
    ip netns exec "$NS_CLI" timeout "$TIMEOUT" "$DOWNLOAD" -r sr -H "$VIP" -p "$PORT" "${retry[@]}" \
      -n f.bin -d "$work/dl-$d" >"$work/dl-$d.log" 2>&1 || rc=$?
    echo "$rc" >"$work/dl-$d.rc"
  ) &
  download_pids+=($!)
done
sleep "$KILL_AT"
# The serve with the most transfers under way goes.
victim=1 most=-1
for ((k = 1; k <= SERVES; k++)); do
  n=$(grep -c "Transferencia iniciada" "$work/serve-$k.log" || true)
  if [ "$n" -gt "$most" ]; then victim=$k most=$n; fi
done
kill -KILL "${server_pids[victim]}"
wait "${server_pids[victim]}" 2>/dev/null || true
# The new rule starts its counters afresh.
declare -A before=()
for ((k = 1; k <= SERVES; k++)); do before[$k]=$(sent "$k"); done
live=()
for ((k = 1; k <= SERVES; k++)); do [ "$k" = "$victim" ] || live+=("$k"); done
rule "${live[@]}"
log "killed serve $victim (with $most transfers) at $(awk -v a="${start/,/.}" -v z="${EPOCHREALTIME/,/.}" 'BEGIN{printf "%.1f", z - a}') s"
for p in "${download_pids[@]}"; do wait "$p"; done

# ---------------------------------------------------------------------------
# The report.
ok=0 retried=0
for ((d = 0; d < DOWNLOADS; d++)); do
  rc=$(cat "$work/dl-$d.rc")
  same=no
  cmp -s "$work/dl-$d/f.bin" "$work/srv/f.bin" && same=yes
  [ "$rc" = 0 ] && [ "$same" = yes ] && ok=$((ok + 1))
  kept=$(awk '/Se conservan los primeros [0-9]+ bytes/ {for (i = 1; i < NF; i++) if ($i == "primeros") s += $(i + 1)}
    END {print s + 0}' "$work/dl-$d.log")
  tries=$(grep -c 'Reintento' "$work/dl-$d.log" || true)
  [ "$tries" -gt 0 ] && retried=$((retried + 1))
  why=$(grep -m1 -o 'Reintento.*' "$work/dl-$d.log" || true)
  printf 'download %2d: status %s, identical %s, retries %s, kept on retrying %s bytes%s\n' \
    "$d" "$rc" "$same" "$tries" "$kept" "${why:+ ($why)}"
done
total=0
for ((k = 1; k <= SERVES; k++)); do
  b=${before[$k]}
  [ "$k" = "$victim" ] || b=$((b + $(sent "$k")))
  total=$((total + b))
  printf 'serve %d%s sent %s bytes\n' "$k" "$([ "$k" = "$victim" ] && echo ' (killed)')" "$b"
done
files=$((DOWNLOADS * (FILE_MIB << 20)))
printf '\n%d of %d downloads identical with status 0; %d retried\n' "$ok" "$DOWNLOADS" "$retried"
printf 'bytes sent by all serves: %d, %.3f times the files (%d), headers and resends included\n' \
  "$total" "$(awk -v t="$total" -v f="$files" 'BEGIN{print t / f}')" "$files"
[ "$ok" = "$DOWNLOADS" ]
