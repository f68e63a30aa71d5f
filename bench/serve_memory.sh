#!/usr/bin/env bash
# serve's memory and first-DATA delay on big files: peak resident memory of
# serve while 4 downloads of a 1 GiB file run at once, and the delay from the
# ACK of a HANDSHAKE to the first DATA, for both protocols.
#
# Run by hand from anywhere in the repository (never in CI), after a build:
#
#   bash bench/serve_memory.sh [build-dir]     # default: build
#
# Goals: peak under 64 MiB whatever the file's size; first DATA within 10 ms.
# Settings: SIZE_GIB=1, TRANSFERS=4, PROTOCOL=sr (of the concurrent run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
SIZE_GIB=${SIZE_GIB:-1}
TRANSFERS=${TRANSFERS:-4}
PROTOCOL=${PROTOCOL:-sr}

work=$(mktemp -d)
# The downloads write to memory when they can: a disk that stalls the
# clients' writes would measure the disk, not serve.
out=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'kill "$serve_pid" 2>/dev/null || true; rm -rf "$work" "$out"' EXIT
mkdir "$work/served"
truncate -s "${SIZE_GIB}G" "$work/served/big"  # sparse: costs no disk to read

"$build/app/serve" -d "$work/served" -p 0 --max-per-client 8 >"$work/serve.log" 2>&1 &
serve_pid=$!
# Its first line names the port it took.
for _ in $(seq 100); do grep -q "Escuchando en" "$work/serve.log" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/.*Escuchando en 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/serve.log" | head -n 1)
[ -n "$port" ] || { cat "$work/serve.log"; exit 1; }

first_data() {  # protocol -> milliseconds from the ACK to the first DATA
  python3 - "$port" "$1" <<'PY'
import socket, struct, sys, time
port, proto = int(sys.argv[1]), sys.argv[2]
def checksum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF
payload = ("DOWNLOAD|big|" + proto).encode()
head = struct.pack("!HHHB", 0, 0, len(payload), 0x08)
pkt = head + struct.pack("!H", checksum(head + b"\0\0" + payload)) + payload
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(60)
s.sendto(pkt, ("127.0.0.1", port))
s.recvfrom(2048)                 # the ACK
t = time.monotonic()
s.recvfrom(2048)                 # the first DATA
print("%.2f" % ((time.monotonic() - t) * 1000))
PY
}

echo "serve: peak memory and first DATA, ${SIZE_GIB} GiB file"
for p in snw sr; do echo "first DATA after the ACK ($p): $(first_data $p) ms"; done

pids=()
for i in $(seq "$TRANSFERS"); do
  "$build/app/download" -q -p "$port" -r "$PROTOCOL" -n big -d "$out/$i" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || { echo "a download failed"; exit 1; }; done
for i in $(seq "$TRANSFERS"); do
  [ "$(stat -c %s "$out/$i/big")" = "$((SIZE_GIB << 30))" ] || { echo "download $i incomplete"; exit 1; }
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$serve_pid/status")
echo "serve peak resident memory with $TRANSFERS concurrent $PROTOCOL downloads: $((peak / 1024)) MiB ($peak KiB)"
