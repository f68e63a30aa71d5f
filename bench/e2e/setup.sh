# shellcheck shell=bash disable=SC2034,SC2153,SC2154
# (the parts share their globals with bench/e2e.sh and with each other)
# Setting up for bench/e2e.sh: the packages of the peer tools, the Release
# build (and earlier commits', and the limit program's), the test files, the
# servers over 127.0.0.1, and the two namespaces joined by a veth pair whose
# nftables rules count and drop datagrams.
#
# Sourced by bench/e2e.sh, which sets the knobs, $root, $work and $SHAPE_SRC
# first; defines functions only. Needs root, apt, git, cmake, gcc, ip and nft.

log() { printf '\n== %s\n' "$*" >&2; }
die() { printf 'e2e: %s\n' "$*" >&2; exit 1; }

NS_SRV=ftbench-srv
NS_CLI=ftbench-cli
ADDR_SRV=10.201.0.1
ADDR_CLI=10.201.0.2

# ---------------------------------------------------------------------------
# Clean-up: every process this script starts is recorded by its PID.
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
# Packages.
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

setup_packages() {
  log "packages"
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
}

# ---------------------------------------------------------------------------
# Builds: the work tree in Release, the limit program and bench/syscost.c,
# then each of BASELINE_REVS from `git archive`.
declare -A BASE_DOWNLOAD=() BASE_SERVE=()
BASE_REVS=()  # short hashes, sorted
setup_build() {
  log "build (Release, build-bench/)"
  local bench_opt=OFF targets=(download serve) rev short
  [ "$MICRO" = 1 ] && bench_opt=ON && targets+=(ft_micro_bench)
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DFT_BUILD_TESTS=OFF \
    -DFT_BUILD_BENCH=$bench_opt >/dev/null
  cmake --build "$root/build-bench" -j"$(nproc)" --target "${targets[@]}" >/dev/null
  DOWNLOAD=$root/build-bench/app/download
  SERVE=$root/build-bench/app/serve
  COMMIT=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
  DIRTY=""
  if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    DIRTY=" (with uncommitted changes in the work tree)"
  fi

  # The machine's own limit: two minimal processes exchanging our datagram
  # shapes. And what one system call costs here, since every datagram costs some.
  SHAPE=""
  if [ -n "$SHAPE_SRC" ]; then
    gcc -O2 -o "$work/shape" "$SHAPE_SRC" || die "the limit program $SHAPE_SRC does not build"
    SHAPE=$work/shape
  fi
  gcc -O2 -o "$work/syscost" "$root/bench/syscost.c"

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
  ((${#BASE_SERVE[@]} == 0)) || mapfile -t BASE_REVS < <(printf '%s\n' "${!BASE_SERVE[@]}" | sort)
}

# ---------------------------------------------------------------------------
# Helpers the servers and the measuring share.

# A UDP port on which nothing listens, from $1 upwards (bounded scan).
free_port() {
  local p=$1 i
  for ((i = 0; i < 500; i++, p++)); do
    if [ -z "$(ss -Hlun "sport = :$p" 2>/dev/null)" ]; then echo "$p"; return 0; fi
  done
  die "no free UDP port from $1"
}
# wait_listening NETNS PORT [PROTO]: until a socket of PROTO (u for UDP, the
# default, or t for TCP) is bound to PORT (5 s at most).
wait_listening() {
  local ns=$1 port=$2 proto=${3:-u} i
  for ((i = 0; i < 50; i++)); do
    if [ -n "$ns" ]; then
      [ -n "$(ip netns exec "$ns" ss -Hl"$proto"n "sport = :$port")" ] && return 0
    else
      [ -n "$(ss -Hl"$proto"n "sport = :$port")" ] && return 0
    fi
    sleep 0.1
  done
  die "nothing listens on $([ "$proto" = t ] && echo TCP || echo UDP) port $port"
}
load1() { cut -d' ' -f1 /proc/loadavg; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
wait_for_quiet() {
  local waited=0
  while awk -v l="$(load1)" -v m="$LOAD_MAX" 'BEGIN{exit !(l > m)}' && ((waited < LOAD_WAIT)); do
    echo "load $(load1) > $LOAD_MAX: waiting (${waited}s of ${LOAD_WAIT}s)" >&2
    sleep 15
    waited=$((waited + 15))
  done
}

# ---------------------------------------------------------------------------
# Files: one of random bytes per size in MiB, served from $work/srv.
setup_files() {
  mkdir -p "$work/srv" "$work/dl"
  chmod 755 "$work/srv" "$work/dl"
  DL=$work/dl
}
file_of() { echo "f${1}m.bin"; }  # file_of MIB: the served file's name
make_file() {  # make_file MIB
  local f
  f=$work/srv/$(file_of "$1")
  [ -f "$f" ] && return 0
  head -c $(($1 << 20)) /dev/urandom >"$f"
  chmod 644 "$f"
}

# ---------------------------------------------------------------------------
# Servers. SRV_PORT/SRV_PID are keyed by "LINK:SERVER", SERVER one of ours,
# atftpd, tftpd-hpa and rev-SHORT; LINK lo (127.0.0.1) or veth.
declare -A SRV_PORT=() SRV_PID=()
# Options added to every serve started (as an array); none unless set.
SERVE_EXTRA=()
start_server() {  # start_server LINK SERVER PORT: runs it and waits until it listens
  local link=$1 name=$2 port=$3 ns="" host=127.0.0.1 cmd=()
  [ "$link" = veth ] && ns=$NS_SRV && host=$ADDR_SRV
  case $name in
    # Over loopback, room for the concurrent clients, all from 127.0.0.1.
    ours) cmd=("$SERVE" -d "$work/srv" -p "$port" -q "${SERVE_EXTRA[@]}")
      if [ "$link" = veth ]; then cmd+=(-H "$host"); else cmd+=(--max-per-client 64); fi ;;
    rev-*) cmd=("${BASE_SERVE[${name#rev-}]}" -d "$work/srv" -p "$port" -q)
      [ "$link" = veth ] && cmd+=(-H "$host") ;;
    atftpd) cmd=("$ATFTPD" --daemon --no-fork --port "$port" --bind-address "$host" --logfile - "$work/srv") ;;
    tftpd-hpa) cmd=("$IN_TFTPD" --listen --foreground --address "$host:$port" --secure "$work/srv") ;;
    *) die "unknown server $name" ;;
  esac
  if [ -n "$ns" ]; then
    ip netns exec "$ns" "${cmd[@]}" >"$work/$name-$link.log" 2>&1 &
  else
    "${cmd[@]}" >"$work/$name-$link.log" 2>&1 &
  fi
  SRV_PID[$link:$name]=$!
  SRV_PORT[$link:$name]=$port
  pids+=("$!")
  wait_listening "$ns" "$port"
}
stop_servers() {  # stop_servers LINK
  local k
  for k in "${!SRV_PID[@]}"; do
    [ "${k%%:*}" = "$1" ] || continue
    stop_pid "${SRV_PID[$k]}"
    unset "SRV_PID[$k]"
  done
}
setup_loopback_servers() {
  log "servers on 127.0.0.1"
  local name port=47099
  for name in ours atftpd tftpd-hpa "${BASE_REVS[@]/#/rev-}"; do
    port=$(free_port $((port + 1)))
    start_server lo "$name" "$port"
  done
}

# ---------------------------------------------------------------------------
# The lossy link: two namespaces, a veth pair, nftables rules that count
# serve's datagrams where they arrive and drop a share of all UDP each way.
# setup_link returns non-zero with LOSS_STATE saying why when it cannot be made.
LOSS_STATE=""
setup_link() {
  log "lossy link: two namespaces, a veth pair, random UDP loss each way ($LOSS_PCTS %)"
  apt_install nftables || { LOSS_STATE="nftables could not be installed"; return 1; }
  ip netns del "$NS_SRV" 2>/dev/null || true
  ip netns del "$NS_CLI" 2>/dev/null || true
  if ip netns add "$NS_SRV" 2>"$work/netns.err" && ip netns add "$NS_CLI" 2>>"$work/netns.err"; then
    netns_made=1
  else
    LOSS_STATE="\`ip netns add\` failed here: $(head -1 "$work/netns.err")"
    return 1
  fi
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
    return 1
  fi

  local name port=47100
  for name in ours atftpd "${BASE_REVS[@]/#/rev-}"; do
    start_server veth "$name" "$port"
    port=$((port + 1))
  done

  # What our serve puts on the wire: its UDP datagrams, counted as they
  # reach the client's side, cut apart and before any drop rule.
  if ! ip netns exec "$NS_CLI" nft -f - 2>"$work/nft.err" <<EOF
table inet ftbench_wire {
  chain input {
    type filter hook input priority -10; policy accept;
    udp sport ${SRV_PORT[veth:ours]} counter
  }
}
EOF
  then
    LOSS_STATE="nftables does not work here: $(head -1 "$work/nft.err")"
    return 1
  fi
}
teardown_link() {
  stop_servers veth
  ip netns del "$NS_SRV"
  ip netns del "$NS_CLI"
  netns_made=0
}
# wire_counter: "packets bytes" so far of serve's datagrams.
wire_counter() {
  ip netns exec "$NS_CLI" nft list table inet ftbench_wire |
    awk '/counter packets/ {for (i = 1; i <= NF; i++) {if ($i == "packets") p = $(i + 1); if ($i == "bytes") b = $(i + 1)}}
         END {print p + 0, b + 0}'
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
declare -A L_SEEN=() L_DROPPED=()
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
