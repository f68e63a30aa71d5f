#!/usr/bin/env bash
# End-to-end comparison of `download`/`serve` with the TFTP tools a user would
# otherwise pick (atftp/atftpd and tftp-hpa/tftpd-hpa from Debian).
#
# Run by hand, as root, from anywhere in the repository (never in CI):
#
#   bash bench/e2e.sh [--limits PATH | PATH | --no-limits]
#
# PATH is the machine's own limit program, shape.c (two minimal processes
# exchanging our datagram shapes; see its header for its modes). Without an
# argument it is SHAPE_SRC, else ../shared/limits/shape.c beside the
# repository; when that default is missing, or with --no-limits, the limit
# paragraph and the goals against it are left out with a line saying so. A
# PATH given that does not exist stops the script.
#
# It installs what is missing, builds the project in Release (build-bench/),
# times every download with hyperfine over 127.0.0.1, checks every download
# byte for byte, runs the limit program interleaved with ours and a
# system-call timing (bench/syscost.c) in the same run, then repeats the
# comparison across a veth pair between two network namespaces, first without
# loss and then with 1 % and 5 % random UDP loss each way (when `ip netns` and
# nftables work here), counting the bytes `serve` puts on the wire against
# the file's size at each loss level. It prints the tables and writes them into
# docs/performance.md, between the "e2e:begin" and "e2e:end" markers.
#
# The parts, sourced from bench/e2e/: setup.sh (packages, builds, servers,
# namespaces and the lossy link), measure.sh (the table of runs and its
# driver, the limit pairs, concurrent clients, bytes on the wire) and
# report.sh (one table renderer, the goals, the section of the page).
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
#   SHAPE_RUNS=3       runs of each limit program shape (batch, batchspin and
#                      gso with a window of 16, spin lock-step)
#   PAIRS=9            pairs (a run of ours, then one of the shape) behind the
#                      ratios to the limit that the goals use
#   CLIENTS="1 4 8"    numbers of selective-repeat clients of one serve at once
#   SHAPE_SRC=../shared/limits/shape.c  the limit program, when no PATH is given
#   OUT=docs/performance.md
set -euo pipefail

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }
limits_arg="" no_limits=0
while (($#)); do
  case $1 in
    --limits)
      if (($# < 2)) || [ -z "$2" ]; then echo "e2e: --limits needs a path" >&2; exit 2; fi
      limits_arg=$2
      shift 2
      ;;
    --limits=?*) limits_arg=${1#--limits=}; shift ;;
    --no-limits) no_limits=1; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) echo "e2e: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) [ -z "$limits_arg" ] || { echo "e2e: one limit program only" >&2; exit 2; }; limits_arg=$1; shift ;;
  esac
done
# A path given is taken from where the script was started.
[ -z "$limits_arg" ] || limits_arg=$(realpath -m -- "$limits_arg")
[ -z "${SHAPE_SRC:-}" ] || SHAPE_SRC=$(realpath -m -- "$SHAPE_SRC")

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
PAIRS=${PAIRS:-9}
CLIENTS=${CLIENTS:-1 4 8}

# shellcheck source=bench/e2e/setup.sh
source "$root/bench/e2e/setup.sh"
# shellcheck source=bench/e2e/measure.sh
source "$root/bench/e2e/measure.sh"
# shellcheck source=bench/e2e/report.sh
source "$root/bench/e2e/report.sh"

# The limit program: the one given must exist; the default may be missing.
SHAPE_NOTE=""
if [ "$no_limits" = 1 ]; then
  [ -z "$limits_arg" ] || die "--no-limits and a limit program at once"
  SHAPE_SRC=""
  SHAPE_NOTE="no limit program (\`--no-limits\`)"
elif [ -n "$limits_arg" ] || [ -n "${SHAPE_SRC:-}" ]; then
  SHAPE_SRC=${limits_arg:-$SHAPE_SRC}
  [ -f "$SHAPE_SRC" ] || die "no limit program at $SHAPE_SRC"
elif [ -f "$root/../shared/limits/shape.c" ]; then
  SHAPE_SRC=$(realpath "$root/../shared/limits/shape.c")
else
  SHAPE_SRC=""
  SHAPE_NOTE="no limit program (none given with \`--limits PATH\`, none at \`../shared/limits/shape.c\`)"
fi
[ -z "$SHAPE_NOTE" ] || echo "e2e: $SHAPE_NOTE: the limit rows and the goals against it are skipped" >&2

[ "$(id -u)" -eq 0 ] || die "run as root (installs packages, starts TFTP servers, creates namespaces)"

work=$(mktemp -d /tmp/ft-e2e.XXXXXX)
chmod 755 "$work"
trap cleanup EXIT
trap 'exit 130' INT TERM

setup_packages
setup_build
mapfile -t PLAN < <(plan_runs)
printf 'the runs (link, loss %%, tool, MiB, runs, warm-up):\n' >&2
printf '  %s\n' "${PLAN[@]}" >&2

# Over loopback: the table's rows, the limit, several clients, a busy CPU.
setup_files
setup_loopback_servers
make_file "$SIZE_MIB"
wait_for_quiet
LOAD_BEFORE=$(loadavg)
run_rows lo
LOAD_AFTER=$(loadavg)
if [ -n "$SHAPE" ]; then
  measure_limits
fi
measure_clients
measure_syscost
if [ "$CONTENDED" = 1 ]; then
  measure_busy
fi
stop_servers lo

# Across the lossy link.
if [ "$LOSS" != 1 ]; then
  LOSS_STATE="skipped (LOSS=0)"
elif setup_link; then
  measure_lossy
  teardown_link
fi

if [ "$MICRO" = 1 ]; then
  measure_micro
fi
write_report
