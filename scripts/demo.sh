#!/usr/bin/env bash
# Installs what is missing, builds, and downloads a generated file from a
# local serve with both protocols.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target download serve >/dev/null

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/served" "$work/received"
head -c 4000000 /dev/urandom >"$work/served/muestra.bin"

build/app/serve -d "$work/served" -p 0 >"$work/serve.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "Escuchando en" "$work/serve.log" && break; sleep 0.05; done
port=$(sed -n 's/.*Escuchando en [0-9.]*:\([0-9]*\).*/\1/p' "$work/serve.log")
[ -n "$port" ] || { cat "$work/serve.log"; exit 1; }
echo "serve escucha en 127.0.0.1:$port"

served=$(sha256sum <"$work/served/muestra.bin" | cut -d' ' -f1)
for protocol in stop_and_wait selective_repeat; do
  echo
  echo "== download -r $protocol"
  build/app/download -p "$port" -r "$protocol" -d "$work/received/$protocol" -n muestra.bin
  copy=$(sha256sum <"$work/received/$protocol/muestra.bin" | cut -d' ' -f1)
  if [ "$copy" = "$served" ]; then echo "SHA-256 idéntico: $copy"; else echo "SHA-256 DISTINTO: $copy != $served"; exit 1; fi
done
