#!/usr/bin/env bash
# Checks installation and packaging from a fresh build: `cmake --install` into
# a scratch prefix, the examples/ programs built against it and run (one of
# them serves a download to the installed `download`), then `cpack -G DEB`,
# the contents of both packages, Debian's checker `lintian` on both, and the
# programs, the manual pages and the library unpacked from them with
# `dpkg -x`, serve's systemd unit checked by `systemd-analyze verify` and
# `security` where systemd's tools can run, as packaged and as installed
# under /usr/local, and the package installed, removed and purged with dpkg
# in a scratch root, its maintainer scripts run there.
#
# Exits non-zero on the first failure; the last line is always
#   package_check: 1 passed, 0 failed      (or 0 passed, 1 failed)
# Set PACKAGE_OUT=<dir> to keep the .deb files there, PACKAGE_CHECK_KEEP=1 to
# keep the scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
started=$SECONDS

work=$(mktemp -d "${TMPDIR:-/tmp}/package_check.XXXXXX")
server_pid=
step="set-up"
finish() {
  local rc=$?
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ "${PACKAGE_CHECK_KEEP:-0}" = 1 ]; then echo "scratch directory kept: $work"; else rm -rf "$work"; fi
  echo "package_check took $((SECONDS - started)) s"
  if [ "$rc" -eq 0 ]; then
    echo "package_check: 1 passed, 0 failed"
  else
    echo "FAILED: $step" >&2
    echo "package_check: 0 passed, 1 failed"
  fi
  exit "$rc"
}
trap finish EXIT

# Runs "$@" as the named step, its output in a log shown only on failure.
# errexit does not reach inside a command that is tested, so the step
# functions below end every fallible line with `|| return`.
run() {
  step=$1
  shift
  local log="$work/step.log"
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "ok - $step"
}
# Reports why the current step fails; returns 1 (use: cmd || fail why || return).
fail() {
  echo "$*" >&2
  return 1
}
# Fails unless the listing in file $1 has every path that follows.
has_paths() {
  local listing=$1 path
  shift
  for path in "$@"; do
    grep -qE "[[:space:]]\./${path}\$" "$listing" || fail "missing from the package: $path" || return
  done
}

jobs=$(nproc 2>/dev/null || echo 2)
build=$work/build prefix=$work/prefix root=$work/root

step="dependencies"
bash scripts/deps.sh dpkg-dev lintian >"$work/deps.log" 2>&1 || { cat "$work/deps.log" >&2; false; }

run "configure a fresh build (tests off)" \
  cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFT_BUILD_TESTS=OFF -DFT_BUILD_BENCH=OFF
run "build" cmake --build "$build" -j"$jobs"
run "cmake --install into a scratch prefix" cmake --install "$build" --prefix "$prefix"

step="installed files"
for f in bin/download bin/serve share/man/man1/download.1.gz share/man/man1/serve.1.gz \
  lib/libft.a include/ft/packet.hpp include/ft/protocol.hpp lib/cmake/ft/ftConfig.cmake \
  lib/cmake/ft/ftConfigVersion.cmake lib/cmake/ft/ftTargets.cmake \
  share/doc/ostrevan/copyright share/doc/ostrevan/changelog.gz \
  lib/systemd/system/ostrevan-serve.service etc/default/ostrevan-serve \
  share/doc/ostrevan-dev/copyright share/doc/ostrevan-dev/changelog.gz; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
echo "ok - $step"

# serve's unit, as installed beneath root $1 (empty for none) with the prefix
# $2, runs that install's serve and reads that install's settings.
check_unit_paths() {
  local root=$1 prefix=$2 sysconfdir unit
  sysconfdir=$(sed -E 's#/usr/?$##' <<<"$prefix")/etc
  unit=$root$prefix/lib/systemd/system/ostrevan-serve.service
  grep -q "^ExecStart=$prefix/bin/serve " "$unit" || fail "ExecStart does not run $prefix/bin/serve: $(grep ^ExecStart= "$unit")" || return
  grep -qx "EnvironmentFile=$sysconfdir/default/ostrevan-serve" "$unit" ||
    fail "EnvironmentFile is not $sysconfdir/default/ostrevan-serve: $(grep ^EnvironmentFile= "$unit")" || return
  [ -x "$root$prefix/bin/serve" ] && [ -f "$root$sysconfdir/default/ostrevan-serve" ] ||
    fail "serve or its settings are not where the unit says" || return
}
run "the unit of the scratch prefix names its serve and settings" check_unit_paths "" "$prefix"
local_root=$work/usr-local-root
run "cmake --install --prefix /usr/local into a scratch root (DESTDIR)" \
  env DESTDIR="$local_root" cmake --install "$build" --prefix /usr/local
run "the unit of a /usr/local install names /usr/local/bin/serve" check_unit_paths "$local_root" /usr/local

# Builds examples/ against the ft found under prefix $1 into $2, and checks the
# datagram it prints against the bytes of a DATA 1 carrying "abc".
build_examples() {
  cmake -S "$src/examples" -B "$2" -DCMAKE_PREFIX_PATH="$1" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF &&
    cmake --build "$2" -j"$jobs" &&
    [ "$("$2/datagram_hex")" = "00 01 00 00 00 03 01 9C 37 61 62 63" ] &&
    [ "$("$2/datagram_hex" 65536 ab)" = "00 00 00 00 00 02 01 9C 9C 61 62" ]
}
run "examples built with find_package(ft) against the prefix, datagram_hex" \
  build_examples "$prefix" "$work/examples"

# The installed download fetches a file from serve_one, a peer built on the
# installed library, with each protocol.
download_from_serve_one() {
  local protocol=$1 got=$work/got-$1
  head -c 200000 /dev/urandom >"$work/sample.bin" || return
  "$work/examples/serve_one" "$work/sample.bin" >"$work/serve_one.log" 2>&1 &
  server_pid=$!
  local port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^escuchando en [0-9.]*:\([0-9]*\)$/\1/p' "$work/serve_one.log")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || fail "serve_one did not start: $(cat "$work/serve_one.log")" || return
  # A selective-repeat receiver waits for its FIN without limit.
  timeout 60 "$prefix/bin/download" -q -r "$protocol" -p "$port" -n sample.bin -d "$got" ||
    fail "download -r $protocol failed or hung" || return
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [ "$status" -eq 0 ] || fail "serve_one failed: $(cat "$work/serve_one.log")" || return
  cmp "$work/sample.bin" "$got/sample.bin"
}
run "installed download <- serve_one, selective repeat" download_from_serve_one sr
run "installed download <- serve_one, stop-and-wait" download_from_serve_one stop_and_wait

run "cpack -G DEB" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs"
step="the .deb files"
shopt -s nullglob
programs_deb=("$work"/debs/ostrevan_*.deb)
dev_deb=("$work"/debs/ostrevan-dev_*.deb)
[ ${#programs_deb[@]} -eq 1 ] && [ ${#dev_deb[@]} -eq 1 ] || fail "expected ostrevan_*.deb and ostrevan-dev_*.deb in: $(ls "$work/debs")"
echo "ok - $step: $(basename "${programs_deb[0]}") $(basename "${dev_deb[0]}")"

step="contents of $(basename "${programs_deb[0]}")"
dpkg-deb -c "${programs_deb[0]}" >"$work/programs.list"
has_paths "$work/programs.list" usr/bin/download usr/bin/serve \
  usr/share/man/man1/download.1.gz usr/share/man/man1/serve.1.gz \
  usr/lib/systemd/system/ostrevan-serve.service etc/default/ostrevan-serve
dpkg-deb -f "${programs_deb[0]}" Depends | grep -q libspdlog || fail "Depends does not name spdlog"
# The settings survive upgrades as the administrator left them; the service
# is enabled and started by postinst, stopped by prerm and forgotten by
# postrm, and nothing runs before the files are unpacked.
dpkg-deb -e "${programs_deb[0]}" "$work/programs.control"
[ "$(cat "$work/programs.control/conffiles")" = /etc/default/ostrevan-serve ] ||
  fail "conffiles is not /etc/default/ostrevan-serve alone"
[ ! -e "$work/programs.control/preinst" ] || fail "unexpected maintainer script: preinst"
for script in postinst prerm postrm; do
  [ -x "$work/programs.control/$script" ] || fail "no executable maintainer script: $script"
  sh -n "$work/programs.control/$script" || fail "$script is not a valid shell script"
done
grep -q "deb-systemd-helper enable 'ostrevan-serve.service'" "$work/programs.control/postinst" ||
  fail "postinst does not enable ostrevan-serve.service"
grep -q "deb-systemd-invoke stop 'ostrevan-serve.service'" "$work/programs.control/prerm" ||
  fail "prerm does not stop ostrevan-serve.service"
echo "ok - $step"

step="contents of $(basename "${dev_deb[0]}")"
dpkg-deb -c "${dev_deb[0]}" >"$work/dev.list"
has_paths "$work/dev.list" usr/lib/libft.a usr/include/ft/packet.hpp usr/include/ft/protocol.hpp \
  usr/lib/cmake/ft/ftConfig.cmake usr/lib/cmake/ft/ftTargets.cmake
echo "ok - $step"

# Both packages carry the license as their copyright file, its text the same
# as LICENSE, and the changelog, its newest entry the packages' version.
check_doc() {
  local deb=$1 listing=$2 name=$3 version doc=$work/doc-$3
  has_paths "$listing" "usr/share/doc/$name/copyright" "usr/share/doc/$name/changelog.gz" || return
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --transform "s|.*/|doc-$name/|" \
    "./usr/share/doc/$name/copyright" "./usr/share/doc/$name/changelog.gz" || return
  grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' LICENSE)" "$doc/copyright" ||
    fail "$name: the copyright file does not name the holder in LICENSE" || return
  diff <(sed -n '/^ Permission/,$p' "$doc/copyright" | sed 's/^ //; s/^\.$//') \
    <(sed -n '/^Permission/,$p' LICENSE) >&2 || fail "$name: the copyright file's license text is not LICENSE's" || return
  version=$(dpkg-deb -f "$deb" Version) || return
  [ "$(zcat "$doc/changelog.gz" | head -n 1)" = "ostrevan ($version) unstable; urgency=medium" ] ||
    fail "$name: the changelog's newest entry is not $version" || return
}
run "copyright and changelog.gz in $(basename "${programs_deb[0]}")" \
  check_doc "${programs_deb[0]}" "$work/programs.list" ostrevan
run "copyright and changelog.gz in $(basename "${dev_deb[0]}")" \
  check_doc "${dev_deb[0]}" "$work/dev.list" ostrevan-dev

# Debian's checker: among much else, the copyright file and changelog, the
# hardening of the programs (fortified functions, relro, bindnow, PIE), and
# stripped programs and library without .comment or debug sections. Any
# error, warning or informational tag fails the check, except the
# informational tags listed here, each with the reason it may stay beside it.
lintian_accepted=(
  # serve's unit has no init.d script beside it on purpose: what makes the
  # service safe to run (a dynamic user, a read-only namespace, a system-call
  # filter) exists under systemd only, and a script would run serve without
  # any of it. Without systemd, serve runs as any program does (serve(1)).
  package-supports-alternative-init-but-no-init.d-script
  # lintian reads every printable run of bytes in the programs, machine code
  # included, against a list of English misspellings: a run of instruction
  # bytes that happens to spell one ("wHE" in download's .text) comes and
  # goes with any change to the code, and our own messages are Spanish, which
  # that list does not cover.
  spelling-error-in-binary
)
check_lintian() {
  local suppress
  suppress=$(IFS=,; echo "${lintian_accepted[*]}")
  lintian --allow-root --fail-on error,warning,info --display-info --tag-display-limit 0 \
    ${suppress:+--suppress-tags "$suppress"} "${programs_deb[0]}" "${dev_deb[0]}"
}
run "lintian on both packages" check_lintian

if command -v apt-get >/dev/null; then
  run "apt-get can resolve the packages' dependencies (simulated install)" \
    apt-get install -s "${programs_deb[0]}" "${dev_deb[0]}"
fi

run "dpkg -x into a scratch root" sh -c 'dpkg -x "$1" "$3" && dpkg -x "$2" "$3"' _ "${programs_deb[0]}" "${dev_deb[0]}" "$root"

check_help() {
  local out
  out=$("$root/usr/bin/$1" --help) && grep -q "^uso: $1 " <<<"$out"
}
run "<root>/usr/bin/download --help" check_help download
run "<root>/usr/bin/serve --help" check_help serve

# The manual page as man shows it: its sections are there and groff has no
# complaint.
check_man() {
  local page=$root/usr/share/man/man1/$1.1.gz out
  if command -v man >/dev/null; then
    out=$(MANWIDTH=80 man -l "$page" 2>"$work/man.err") || return
  else
    out=$(zcat "$page" | groff -k -man -Tutf8 -ww 2>"$work/man.err") || return
  fi
  [ ! -s "$work/man.err" ] || fail "$(cat "$work/man.err")" || return
  for section in NOMBRE SINOPSIS DESCRIPCIÓN OPCIONES "ESTADO DE SALIDA" EJEMPLOS; do
    grep -q "^$section" <<<"$out" || fail "$1.1 has no section $section" || return
  done
}
if command -v man >/dev/null || command -v groff >/dev/null; then
  run "man download renders from the package" check_man download
  run "man serve renders from the package" check_man serve
fi

run "examples built against the unpacked ostrevan-dev" build_examples "$root/usr" "$work/examples-deb"

# serve's unit, unpacked: `verify` loads it as systemd would, the programs it
# runs included, and any complaint (an unknown key, a value it ignores) fails;
# `security` rates its confinement, 0 (best) to 10, and fails above 2. Both
# run offline on a root that holds the package and systemd's own units.
check_unit() {
  local unit_root=$work/unit-root-$2 out
  mkdir -p "$unit_root/usr/lib/systemd/system" && cp -a "$1/." "$unit_root/" || return
  cp -an /usr/lib/systemd/system/. "$unit_root/usr/lib/systemd/system/" || return
  out=$(systemd-analyze verify --man=no --root="$unit_root" ostrevan-serve.service 2>&1) || fail "$out" || return
  [ -z "$out" ] || fail "$out" || return
  systemd-analyze security --offline=yes --root="$unit_root" --threshold=20 --no-pager ostrevan-serve.service
}
if ! command -v systemd-analyze >/dev/null && command -v apt-get >/dev/null; then
  bash scripts/deps.sh systemd >"$work/deps-systemd.log" 2>&1 || true
fi
if command -v systemd-analyze >/dev/null && [ -d /usr/lib/systemd/system ] &&
  systemd-analyze verify --help >/dev/null 2>&1; then
  run "systemd-analyze verify and security on ostrevan-serve.service" check_unit "$root" deb
  run "systemd-analyze verify and security on the unit of a /usr/local install" check_unit "$local_root" usr-local
else
  echo "skipped - systemd-analyze on ostrevan-serve.service: systemd's tools cannot be installed or run here"
fi

# The package installed, removed and purged with dpkg in a scratch root, its
# maintainer scripts run outside a chroot with DPKG_ROOT naming the root (as
# Debian's helpers allow). systemd is not running here, so they must only
# record the enablement, which deb-systemd-helper keeps beneath DPKG_ROOT.
dpkg_root=$work/dpkg-root
wants=etc/systemd/system/multi-user.target.wants/ostrevan-serve.service
dpkg_in_root() {
  dpkg --root="$dpkg_root" --force-script-chrootless --force-depends --force-not-root --log=/dev/null "$@"
}
install_remove_purge() {
  mkdir -p "$dpkg_root/var/lib/dpkg/info" "$dpkg_root/var/lib/dpkg/updates" "$dpkg_root/var/lib/dpkg/triggers" || return
  touch "$dpkg_root/var/lib/dpkg/status" "$dpkg_root/var/lib/dpkg/available" || return
  [ ! -d /run/systemd/system ] || fail "systemd runs here: the scripts would act on this machine" || return
  dpkg_in_root -i "${programs_deb[0]}" || return
  [ -d "$dpkg_root/srv/ostrevan" ] || fail "postinst did not create /srv/ostrevan" || return
  [ -L "$dpkg_root/$wants" ] || fail "postinst did not enable ostrevan-serve.service" || return
  [ "$(readlink "$dpkg_root/$wants")" = /lib/systemd/system/ostrevan-serve.service ] ||
    [ "$(readlink "$dpkg_root/$wants")" = /usr/lib/systemd/system/ostrevan-serve.service ] ||
    fail "the enablement points at $(readlink "$dpkg_root/$wants")" || return
  dpkg_in_root -i "${programs_deb[0]}" || fail "reinstalling (an upgrade's path) failed" || return
  [ -L "$dpkg_root/$wants" ] || fail "an upgrade lost the enablement" || return
  touch "$dpkg_root/srv/ostrevan/kept" || return
  dpkg_in_root -r ostrevan || return
  [ -f "$dpkg_root/etc/default/ostrevan-serve" ] || fail "removal dropped the settings, a conffile" || return
  dpkg_in_root -P ostrevan || return
  [ ! -e "$dpkg_root/$wants" ] || fail "purge left the enablement" || return
  [ ! -e "$dpkg_root/etc/default/ostrevan-serve" ] || fail "purge left the settings" || return
  [ -f "$dpkg_root/srv/ostrevan/kept" ] || fail "purge removed a file of the administrator's" || return
  rm "$dpkg_root/srv/ostrevan/kept" && dpkg_in_root -i "${programs_deb[0]}" && dpkg_in_root -P ostrevan || return
  [ ! -e "$dpkg_root/srv/ostrevan" ] || fail "purge left an empty /srv/ostrevan" || return
}
run "dpkg --root: install, upgrade, remove and purge run the maintainer scripts" install_remove_purge

if [ -n "${PACKAGE_OUT:-}" ]; then
  mkdir -p "$PACKAGE_OUT"
  cp "${programs_deb[0]}" "${dev_deb[0]}" "$PACKAGE_OUT/"
  echo "packages copied to $PACKAGE_OUT"
fi
step="done"
