#!/usr/bin/env bash
# Runs the fault matrix (both protocols through the impairment relay) and
# writes its results to docs/reliability.md.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target reliability_test download serve >/dev/null
table=$(mktemp)
trap 'rm -f "$table"' EXIT
status=0
FT_RELIABILITY_REPORT="$table" build/tests/reliability_test --gtest_brief=1 || status=$?

{
  cat <<'HEAD'
# Reliability under a hostile network

Produced by `scripts/reliability_report.sh`; run it again to regenerate.

Each row is one download of a 1,000,000-byte random file from `serve`
through the impairment relay of the test suite (`tests/support/relay.cpp`),
which drops, duplicates, reorders (holds a datagram back behind the next one
to three), delays, corrupts (flips a byte) and truncates datagrams at the
given rate in each direction, with a fixed seed, or drops by rule. The last
two columns count the datagrams the relay passed on, copies included.

Rates: `perdida_N` N % loss; `duplicacion_5` 5 % duplication;
`reordenamiento_10` 10 % reordering; `corrupcion_5` 5 % corruption;
`truncamiento_5` 5 % truncation; `retardo_2ms` 2 ms ± 1 ms delay;
`todo_junto` all of them at once (5 % loss). The rule cases drop the
server's first ACK (the handshake's), the first FIN, or every client
datagram once a FIN went by; `inundacion_de_basura` sends the client two
junk datagrams and two well-formed DATA from a stranger's address per
server datagram; `servidor_muerto` kills the server (SIGKILL) once the
relay has passed 300 of its datagrams and stopped forwarding; the
selective-repeat client is then ended with Ctrl-C. `corte_Ns` drops every
datagram, both ways, for N seconds once the relay has passed 100 of the
server's datagrams; `corte_12s` outlasts stop-and-wait's 10-s limit.

HEAD
  cat "$table"
  cat <<'TAIL'

## Reading it

- Selective repeat delivers the file intact in every case.
- Stop-and-wait numbers its datagrams with one bit, so it is only correct
  on a network that does not reorder datagrams by more than one exchange.
  Under reordering a late duplicate can be taken for the next chunk, and
  neither side can tell: the rows that say the file differs with status 0
  show exactly that. Use selective repeat on networks that reorder. These
  rows run only for this report: the test suite has nothing to assert
  about them.
- When the server falls silent, the client gives up with a clear error and
  status 1, keeping the correct prefix: stop-and-wait after 10 s without a
  datagram, selective repeat after 30 s without a sign of life from its
  sender. The `servidor_muerto` row of selective repeat is ended sooner
  with Ctrl-C ("Download interrumpido", status 0, prefix kept), which the
  test suite checks as well.
- An outage shorter than the client's silence limit is ridden out: the
  server backs off and probes until the path is back, then goes on. One
  past the limit ends both sides: the client with status 1 and its prefix,
  the server with "El receptor no responde desde hace 10 s; se abandona el
  envío", its slot free for the next download.
TAIL
} >docs/reliability.md
echo "docs/reliability.md written"
exit "$status"
