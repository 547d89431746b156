#!/usr/bin/env bash
# Builds the Debian package from a finished build tree, unpacks it into a scratch root and checks
# what a machine would get: binaries that run, the pages where the service's working directory
# links to, the unit and tmpfiles entry pointing at files the package really holds, and
# maintainer scripts that do the right thing for each dpkg action. Also checks that a plain
# `cmake --install` to another prefix gets a unit and tmpfiles entry for that prefix.
#
#   tests/package/check.sh BUILD_DIR
set -uo pipefail

build=${1:?usage: check.sh BUILD_DIR}
build=$(cd "$build" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok:   $*"; }
# expect DESCRIPTION COMMAND...: the command must succeed.
expect() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
# unit_value FILE KEY: the value of the first KEY= line.
unit_value() { sed -n "s/^$2=//p" "$1" | head -n1; }
# unit_has FILE KEY VALUE: some KEY= line has exactly this value.
unit_has() { sed -n "s/^$2=//p" "$1" | grep -qxF -- "$3"; }

# ---- build and unpack the package ------------------------------------------------------------
if ! cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack"
  exit 1
fi
debs=("$work"/out/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  echo "FAIL: expected one .deb, found: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
root=$work/root
control=$work/control
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
dpkg-deb -e "$deb" "$control" || { echo "FAIL: dpkg-deb -e"; exit 1; }

# ---- control data ----------------------------------------------------------------------------
field() { sed -n "s/^$1: //p" "$control/control"; }
expect "package name is sensorgate" test "$(field Package)" = sensorgate
depends=$(field Depends)
echo "      Depends: $depends"
for dep in libc6 libstdc++6 libssl3 libboost-json1.81.0 libboost-url1.81.0 libutf8proc2 libcrypt1 zlib1g libsystemd0 passwd; do
  expect "depends on $dep" grep -qxF "$dep" < <(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
done
# The server parses URLs with Boost.URL and speaks HTTP itself: libcurl is the benchmarks' only.
expect "does not depend on libcurl" bash -c '! grep -q "^libcurl" <<<"$1"' _ \
  "$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")"

# ---- binaries --------------------------------------------------------------------------------
binaries=(sensorgate)
[[ -x "$build/sensorgate-board" ]] && binaries+=(sensorgate-board)
[[ -x "$build/sensorgate-registry" ]] && binaries+=(sensorgate-registry)
for b in "${binaries[@]}"; do
  f=$root/usr/bin/$b
  expect "usr/bin/$b is an executable file" test -f "$f" -a -x "$f"
  expect "usr/bin/$b finds all its libraries" sh -c "! ldd '$f' | grep -q 'not found'"
done

# ---- pages -----------------------------------------------------------------------------------
pages=$root/usr/share/sensorgate/server/templates
page_count=0
# The pages and what they load (the chart library under uplot/).
while IFS= read -r -d '' p; do
  rel=${p#"$src"/server/templates/}
  page_count=$((page_count + 1))
  expect "page file $rel is installed unchanged" cmp -s "$p" "$pages/$rel"
done < <(find "$src/server/templates" -type f -print0)
expect "the source tree has pages to install" test "$page_count" -gt 0

# ---- unit and tmpfiles -----------------------------------------------------------------------
unit=$root/usr/lib/systemd/system/sensorgate.service
tmpfiles=$root/usr/lib/tmpfiles.d/sensorgate.conf
expect "unit is installed" test -f "$unit"
expect "tmpfiles entry is installed" test -f "$tmpfiles"
exec_start=$(unit_value "$unit" ExecStart)
expect "ExecStart names the packaged binary" test "$exec_start" = /usr/bin/sensorgate -a -x "$root$exec_start"
while read -r key want; do
  expect "unit $key=$want" test "$(unit_value "$unit" "$key")" = "$want"
done <<'EOF'
User sensorgate
WorkingDirectory /var/lib/sensorgate
StateDirectory sensorgate
EnvironmentFile -/etc/sensorgate/env
EOF
# The sandbox, setting by setting. What it must leave working: the ports and the metrics
# listener (inet sockets), sd_notify (a unix socket), the state directory with config.json and
# the forward queue (the only writable place), /proc/self for the process's own figures.
while read -r key want; do
  expect "unit $key=$want" unit_has "$unit" "$key" "$want"
done <<'EOF'
Type notify
NotifyAccess main
NoNewPrivileges yes
CapabilityBoundingSet
AmbientCapabilities
ProtectSystem strict
ProtectHome yes
PrivateTmp yes
PrivateDevices yes
PrivateMounts yes
PrivateUsers yes
ProtectProc invisible
ProcSubset pid
RemoveIPC yes
ProtectKernelTunables yes
ProtectKernelModules yes
ProtectKernelLogs yes
ProtectControlGroups yes
ProtectClock yes
ProtectHostname yes
RestrictAddressFamilies AF_INET AF_INET6 AF_UNIX
RestrictNamespaces yes
RestrictRealtime yes
RestrictSUIDSGID yes
LockPersonality yes
MemoryDenyWriteExecute yes
SystemCallArchitectures native
SystemCallFilter @system-service
SystemCallFilter ~@privileged @resources
SystemCallErrorNumber EPERM
UMask 0077
EOF
# Under ProtectSystem=strict the state directory is writable through StateDirectory= alone.
expect "unit adds no other writable path" test -z "$(unit_value "$unit" ReadWritePaths)"
link=$(awk '$1 == "L" && $2 == "/var/lib/sensorgate/server/templates" { print $7 }' "$tmpfiles")
expect "tmpfiles links the working directory's templates to the packaged pages" \
  test "$link" = /usr/share/sensorgate/server/templates -a -d "$root$link"
# Apply the entry the way postinst does, inside the scratch root, with the account postinst would
# create: systemd-tmpfiles refuses layouts it deems unsafe (a root-owned directory below one the
# service owns, for example), which would fail the package's installation. Setting owners needs
# root.
if [[ "$(id -u)" -ne 0 ]]; then
  echo "skip: not root, the tmpfiles entry is not applied"
elif command -v systemd-tmpfiles >/dev/null 2>&1; then
  mkdir -p "$root/etc"
  printf 'root:x:0:0::/root:/bin/sh\nsensorgate:x:999:995::/var/lib/sensorgate:/usr/sbin/nologin\n' \
    >"$root/etc/passwd"
  printf 'root:x:0:\nsensorgate:x:995:\n' >"$root/etc/group"
  expect "systemd-tmpfiles applies the entry" \
    systemd-tmpfiles --create --root="$root" sensorgate.conf
  expect "the working directory belongs to the service user" \
    test "$(stat -c %u:%g "$root/var/lib/sensorgate" 2>/dev/null)" = 999:995
  expect "the working directory's server/templates leads to the packaged pages" \
    test "$(readlink "$root/var/lib/sensorgate/server/templates")" = /usr/share/sensorgate/server/templates
  rm -rf "$root/etc" "$root/var"
fi
expect "env example is packaged" test -f "$root/usr/share/sensorgate/env.example"
expect "balancer files are packaged" test -f "$root/usr/share/sensorgate/haproxy/by-board-id.cfg"
expect "env example sets no password" sh -c "! grep -q '^SENSORGATE_ADMIN_PASSWORD=' '$root/usr/share/sensorgate/env.example'"
# systemd-analyze checks the unit's directives; it needs the unit's binary where ExecStart says,
# so it checks a copy that points into the scratch root. Where systemd's own units are missing
# (containers), even a trivial unit fails to verify, and the check is skipped.
if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$work/verify"
  printf '[Service]\nExecStart=/bin/true\n' >"$work/verify/trivial.service"
  if systemd-analyze verify --man=no "$work/verify/trivial.service" >/dev/null 2>&1; then
    sed "s|^ExecStart=.*|ExecStart=$root$exec_start|" "$unit" >"$work/verify/sensorgate.service"
    expect "systemd-analyze accepts the unit" \
      systemd-analyze verify --man=no "$work/verify/sensorgate.service"
    mkdir -p "$work/verify/sensorgate.service.d"
    cp "$root/usr/share/sensorgate/journal-readings.conf" "$work/verify/sensorgate.service.d/"
    expect "systemd-analyze accepts the unit with the journal drop-in" \
      systemd-analyze verify --man=no "$work/verify/sensorgate.service"
  else
    echo "skip: systemd-analyze cannot verify units here"
  fi
fi

# systemd's own score of the sandbox (0 is tightest, 10 none): at most 1.2.
if command -v systemd-analyze >/dev/null 2>&1 &&
  systemd-analyze security --offline=yes "$unit" >"$work/security.log" 2>&1; then
  exposure=$(sed -n 's/.*Overall exposure level for sensorgate.service: \([0-9.]*\).*/\1/p' "$work/security.log")
  expect "systemd-analyze security rates the unit's exposure at most 1.2 (${exposure:-none})" \
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 1.2) }'
else
  echo "skip: systemd-analyze cannot score units offline here"
fi

# ---- the unit brings the service back and its lines reach the journal ----------------------
# systemd counts SIGHUP and SIGPIPE as a clean end, so only Restart=always restarts after them.
expect "unit restarts on every way out but a stop" test "$(unit_value "$unit" Restart)" = always
expect "unit waits before restarting" test -n "$(unit_value "$unit" RestartSec)"
expect "unit prevents no restart by exit status" test -z "$(unit_value "$unit" RestartPreventExitStatus)"
expect "unit reads the priority prefix of failure lines" \
  test "$(unit_value "$unit" SyslogLevelPrefix)" = yes
# By default the journal gets failures, warnings and a summary a minute, and the rate limit only
# guards against a flood of failures. The packaged drop-in lets every reading in (six lines each,
# four more a connection): its limit must pass 10 000 boards that connect once a reading.
readings=$root/usr/share/sensorgate/journal-readings.conf
expect "journal drop-in is packaged" test -f "$readings"
expect "journal drop-in turns the readings on" \
  unit_has "$readings" Environment SENSORGATE_JOURNAL_READINGS=yes
# lines_per_second FILE: the file's journal rate limit, in lines a second.
lines_per_second() {
  local interval burst
  interval=$(unit_value "$1" LogRateLimitIntervalSec)
  burst=$(unit_value "$1" LogRateLimitBurst)
  if grep -qxE '[0-9]+s' <<<"$interval"; then echo $((${burst:-0} / ${interval%s})); else echo -1; fi
}
expect "unit's journal rate limit holds a flood of failures near journald's default" \
  test "$(lines_per_second "$unit")" -ge 0 -a "$(lines_per_second "$unit")" -le 400
expect "journal drop-in's rate limit passes 100 000 lines a second" \
  test "$(lines_per_second "$readings")" -ge 100000

# ---- copyright, changelog, manual pages, lintian ----------------------------------------------
doc=$root/usr/share/doc/sensorgate
expect "copyright file is machine-readable" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
# DEP-5: the package's own files under Apache-2.0, as the LICENSE file of the source says.
expect "copyright gives the package's files the licence Apache-2.0" \
  sh -c "sed -n '/^Files: \\*\$/,/^\$/p' '$doc/copyright' | grep -qx 'License: Apache-2.0'"
expect "the source's LICENSE is the Apache License 2.0" \
  grep -q 'Apache License' "$src/LICENSE"
expect "changelog.Debian.gz is gzip without name or time stamp" \
  sh -c "gzip -t '$doc/changelog.Debian.gz' && [ \"\$(od -An -tx1 -j4 -N4 '$doc/changelog.Debian.gz' | tr -d ' ')\" = 00000000 ]"
if command -v dpkg-parsechangelog >/dev/null 2>&1; then
  zcat "$doc/changelog.Debian.gz" >"$work/changelog"
  expect "changelog's newest entry is the package's version ($(field Version))" \
    test "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$(field Version)"
fi
upstream=$(field Version)
upstream=${upstream%-*}
for page in man8/sensorgate.8.gz man1/sensorgate-board.1.gz man8/sensorgate-registry.8.gz; do
  f=$root/usr/share/man/$page
  expect "manual page $page is installed" test -f "$f"
  expect "manual page $page names its licence" sh -c "zcat '$f' | grep -q 'Apache License, Version 2.0'"
  expect "manual page $page names version $upstream" \
    sh -c "zcat '$f' | head -n1 | grep -qF '\"sensorgate $upstream\"'"
  if command -v man >/dev/null 2>&1; then
    expect "manual page $page renders without warnings" sh -c \
      "[ -z \"\$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z '$f' 2>&1 >/dev/null)\" ]"
  fi
done
if command -v lintian >/dev/null 2>&1; then
  # Tags that are meant are overridden in the package itself, each with its reason.
  if lintian --info --tag-display-limit 0 --fail-on error,warning,info "$deb" >"$work/lintian.log" 2>&1; then
    ok "lintian finds nothing"
  else
    fail "lintian"
    grep -E '^[EWIXP]:' "$work/lintian.log"
  fi
else
  echo "skip: lintian is not installed"
fi

# ---- the firewall rules of the deployment guide load ------------------------------------------
# The nftables rule set shown in deployment.md, as shipped, checked by nft itself in a network
# namespace of its own (nothing of this machine's firewall is read or changed).
if command -v nft >/dev/null 2>&1 && [[ -x "$src/tests/support/netns-run" ]]; then
  awk '/^```nft$/ { on = 1; next } on && /^```$/ { exit } on { print }' "$doc/deployment.md" \
    >"$work/rules.nft"
  expect "deployment.md shows an nftables rule set" test -s "$work/rules.nft"
  expect "the rule set of deployment.md loads" \
    sh -c "[ -s '$work/rules.nft' ] && '$src/tests/support/netns-run' nft -c -f '$work/rules.nft'"
else
  echo "skip: nft is not installed; the documented rule set is not checked"
fi

# ---- maintainer scripts ----------------------------------------------------------------------
for s in postinst prerm postrm; do
  expect "$s is executable" test -x "$control/$s"
  expect "$s parses" sh -n "$control/$s"
done

# The scripts run against stand-ins for the system tools, which record their calls, and under
# DPKG_ROOT set to a scratch tree, so that the dpkg actions can be exercised without touching or
# reading this machine: every file the scripts test for is looked for in the scratch tree only.
# PATH holds nothing else, so a tool the scripts use without a stand-in shows up as a failure.
stubs=$work/stubs
target=$work/target
mkdir -p "$stubs/base" "$stubs/tmpfiles"
stub() {
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$2" >"$1/$2"
  chmod +x "$1/$2"
}
for tool in groupadd useradd install systemctl deb-systemd-invoke ln rm rmdir; do stub "$stubs/base" "$tool"; done
stub "$stubs/tmpfiles" systemd-tmpfiles
# getent answers as if the account existed when USER_EXISTS=1.
printf '#!/bin/sh\necho "getent $*" >>"$CALLS"\n[ "$USER_EXISTS" = 1 ]\n' >"$stubs/base/getent"
chmod +x "$stubs/base/getent"

# run_script NAME USER_EXISTS ARGS...: runs the script on a scratch tree laid out by the caller
# (given_* below); its calls end up in $work/calls. TMPFILES=0 leaves systemd-tmpfiles out, as
# on a machine without systemd.
run_script() {
  local name=$1 exists=$2 path=$stubs/base
  shift 2
  [[ "${TMPFILES-1}" == 1 ]] && path=$path:$stubs/tmpfiles
  : >"$work/calls"
  DPKG_ROOT=$target CALLS=$work/calls USER_EXISTS=$exists PATH=$path /bin/sh "$control/$name" "$@" \
    >"$work/script.out" 2>&1
}
called() { grep -qE "$1" "$work/calls"; }
# The scratch tree: empty, or holding what an earlier install or a running systemd leaves.
given_empty_tree() { rm -rf "$target" && mkdir -p "$target"; }
given_env_file() { mkdir -p "$target/etc/sensorgate" && : >"$target/etc/sensorgate/env"; }
given_systemd() { mkdir -p "$target/run/systemd/system"; }
given_templates_link() {
  mkdir -p "$target/var/lib/sensorgate/server" &&
    ln -s /usr/share/sensorgate/server/templates "$target/var/lib/sensorgate/server/templates"
}

given_empty_tree
run_script postinst 0 configure ""
expect "postinst configure succeeds" test $? -eq 0
expect "postinst creates the system group" called '^groupadd --system sensorgate$'
expect "postinst creates the system user without a login shell" \
  called '^useradd --system .*--shell /usr/sbin/nologin .*sensorgate$'
expect "postinst installs the env file root-only" \
  called "^install -m 0600 -o root -g root $target/usr/share/sensorgate/env.example $target/etc/sensorgate/env\$"
expect "postinst makes /etc/sensorgate root-only" \
  called "^install -d -m 0700 -o root -g root $target/etc/sensorgate\$"
expect "postinst applies the tmpfiles entry in the tree" \
  called "^systemd-tmpfiles --create --root=$target sensorgate.conf\$"
expect "postinst leaves systemd alone where it does not run" \
  sh -c "! grep -qE '^(systemctl|deb-systemd-invoke)' '$work/calls'"

TMPFILES=0 run_script postinst 0 configure ""
expect "postinst without systemd-tmpfiles succeeds" test $? -eq 0
expect "postinst without systemd-tmpfiles makes the state directory for the user" \
  called "^install -d -m 0750 -o sensorgate -g sensorgate $target/var/lib/sensorgate\$"
expect "postinst without systemd-tmpfiles links the templates" \
  called "^ln -s /usr/share/sensorgate/server/templates $target/var/lib/sensorgate/server/templates\$"

given_env_file
given_templates_link
given_systemd
run_script postinst 1 configure 0.1.0
expect "postinst on upgrade succeeds" test $? -eq 0
expect "postinst keeps an existing user" sh -c "! grep -qE '^(useradd|groupadd)' '$work/calls'"
expect "postinst keeps an existing env file" sh -c "! grep -q 'env.example' '$work/calls'"
expect "postinst on upgrade restarts a running service" \
  sh -c "grep -qx 'systemctl daemon-reload' '$work/calls' && grep -qx 'deb-systemd-invoke try-restart sensorgate.service' '$work/calls'"
TMPFILES=0 run_script postinst 1 configure 0.1.0
expect "postinst without systemd-tmpfiles keeps an existing templates link" \
  sh -c "! grep -q '^ln' '$work/calls'"
run_script postinst 1 configure ""
expect "postinst on a first install starts nothing" sh -c "! grep -q 'try-restart' '$work/calls'"

run_script postinst 0 bogus
expect "postinst refuses an unknown action" test $? -ne 0

for action in remove upgrade; do
  run_script prerm 1 "$action"
  expect "prerm $action succeeds" test $? -eq 0
done
run_script prerm 1 remove
expect "prerm remove stops the service" called '^deb-systemd-invoke stop sensorgate.service$'
run_script postrm 1 remove
expect "postrm remove succeeds" test $? -eq 0
expect "postrm remove drops the templates link" called "^rm -f $target/var/lib/sensorgate/server/templates\$"
expect "postrm remove keeps config.json and the env file" sh -c "! grep -qE '^rm -rf' '$work/calls'"
run_script postrm 1 purge
expect "postrm purge succeeds" test $? -eq 0
expect "postrm purge removes the env file" called "^rm -rf $target/etc/sensorgate\$"
expect "postrm purge removes the state when no queue is left" \
  called "^rm -rf $target/var/lib/sensorgate\$"
# A queue that still holds readings is kept, with a word; an emptied one goes with the rest.
queue_dir=$target/var/lib/sensorgate/forward-queue
mkdir -p "$queue_dir"
: >"$target/var/lib/sensorgate/config.json"
printf 'SGFQ' >"$queue_dir/0000000000000001.queue"
run_script postrm 1 purge
expect "postrm purge with a queue succeeds" test $? -eq 0
expect "postrm purge with a queue removes config.json" \
  called "^rm -rf $target/var/lib/sensorgate/config.json\$"
expect "postrm purge keeps a queue that holds readings" \
  sh -c "! grep -qE '^rm -rf $target/var/lib/sensorgate(/forward-queue)?\$' '$work/calls'"
expect "postrm purge says where the kept queue is" \
  grep -q "kept /var/lib/sensorgate/forward-queue" "$work/script.out"
: >"$queue_dir/0000000000000001.queue"
run_script postrm 1 purge
expect "postrm purge removes a queue without readings" \
  called "^rm -rf $target/var/lib/sensorgate\$"
rm -rf "$target/var/lib/sensorgate"
for action in upgrade abort-install disappear; do
  run_script postrm 1 "$action"
  expect "postrm $action succeeds and removes nothing" sh -c "[ $? -eq 0 ] && ! grep -q '^rm' '$work/calls'"
done
given_empty_tree
run_script prerm 1 remove
expect "prerm remove leaves systemd alone where it does not run" \
  sh -c "! grep -qE '^(systemctl|deb-systemd-invoke)' '$work/calls'"

# ---- the packaged server runs with the packaged pages ----------------------------------------
# A working directory laid out as the service's: config.json beside server/templates, a link into
# the package. The server needs its fixed ports, so it runs in a network namespace of its own.
if command -v curl >/dev/null 2>&1 && [[ -x "$src/tests/support/netns-run" ]]; then
  state=$work/state
  mkdir -p "$state/server"
  ln -s "$pages" "$state/server/templates"
  cat >"$work/smoke.sh" <<EOF
cd "$state"
SENSORGATE_ADMIN_PASSWORD=package-check "$root/usr/bin/sensorgate" >"$work/server.log" 2>&1 &
pid=\$!
for i in \$(seq 1 100); do
  curl -s -o /dev/null http://127.0.0.1:9080/login && break
  sleep 0.1
done
curl -s -o "$work/login.html" -w '%{http_code}' http://127.0.0.1:9080/login >"$work/status"
kill \$pid
EOF
  "$src/tests/support/netns-run" sh "$work/smoke.sh"
  expect "packaged server answers GET /login with 200" test "$(cat "$work/status" 2>/dev/null)" = 200
  expect "packaged server serves the packaged login page" cmp -s "$work/login.html" "$pages/login.html"
  expect "packaged server created config.json in its working directory" test -s "$state/config.json"
  if ((failures)); then
    echo "---- server output"
    cat "$work/server.log"
  fi
fi

# ---- an install to another prefix gets a unit for that prefix --------------------------------
prefix=$work/prefix
if cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  ok "cmake --install to a scratch prefix"
  expect "prefix unit starts the binary of that prefix" \
    test "$(unit_value "$prefix/lib/systemd/system/sensorgate.service" ExecStart)" = "$prefix/bin/sensorgate"
  expect "prefix tmpfiles entry links to the pages of that prefix" \
    grep -q " $prefix/share/sensorgate/server/templates\$" "$prefix/lib/tmpfiles.d/sensorgate.conf"
  expect "prefix install holds the pages" test -d "$prefix/share/sensorgate/server/templates"
else
  cat "$work/install.log"
  fail "cmake --install to a scratch prefix"
fi

echo
if ((failures)); then
  echo "$failures package check(s) failed"
  exit 1
fi
echo "package checks passed: $(basename "$deb")"
