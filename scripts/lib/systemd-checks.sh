#!/bin/bash
# The checks of scripts/test-systemd, run inside the booted Debian 12 container as an
# administrator would run them: one check per call, `systemd-checks.sh NAME`, in the
# order scripts/test-systemd gives. Each check makes the state it starts from (the
# service running, the database reachable) so that one failure does not hide the next.
# /mnt/apb holds the two packages (apb-server-1.deb, apb-server-2.deb, a newer
# version of the same build) and db/ of the source tree.
set -uo pipefail

UNIT=RUR_APB_Server
PORT=1250
METRICS=127.0.0.1:9250
HOST=APBTEST                      # the container's name as the server sees it
DB=/var/lib/firebird/3.0/data/apbtest.fdb
STATE=/var/lib/private/apb-server # the dynamic user's state folder behind /var/lib/apb-server
KEYS=/root/acknowledged           # one line per record acknowledged so far (key)
ISQL=isql-fb

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "  $*"; }

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, polled every 0.2 s.
wait_for() {
  local limit="$1"; shift
  local end=$((SECONDS + limit))
  while [ "$SECONDS" -le "$end" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

prop() { systemctl show -p "$1" --value "$UNIT"; }
main_pid() { prop MainPID; }
is_active() { [ "$(systemctl is-active "$UNIT")" = active ]; }
is_inactive() { local s; s="$(systemctl is-active "$UNIT")"; [ "$s" = inactive ] || [ "$s" = failed ]; }
sysdba_password() { sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/firebird/3.0/SYSDBA.password | head -n1; }
fb_up() { (exec 3<>/dev/tcp/localhost/3050) 2>/dev/null; }
served() { apb-client send "127.0.0.1:$PORT" 1,1,1 --id 65000 --timeout 3; }
# The server's journal lines of its current run (journalctl options may follow).
run_log() { journalctl -q --no-pager -o cat _SYSTEMD_INVOCATION_ID="$(prop InvocationID)" "$@"; }
# The unit's lines, systemd's own about it included, of the whole boot.
unit_log() { journalctl -q --no-pager -o cat -u "$UNIT" "$@"; }
restarted_since() { [ "$(prop NRestarts)" -gt "$1" ]; }
logged_error() { run_log -p err | grep -q -- "$1"; }
status_says() { prop StatusText | grep -q -- "$1"; }

# apb-admin as the service's dynamic user, by number: the name needs libnss-systemd,
# which the check `admin` looks at on its own.
admin_as_service() {
  local sock=/run/apb-server/apb-server.sock uid
  uid="$(stat -c %u "$sock" 2>/dev/null)" || return 1
  setpriv --reuid="$uid" --regid="$uid" --clear-groups apb-admin "$@"
}
register_records() {
  admin_as_service status --json | grep -o '"register_records":[0-9]*' | cut -d: -f2
}

# Sends $2 records with fresh keys from $1 on, 100 to a batch, the batches at once
# over connections of their own (as many controllers would), each acknowledged with
# status 0 (apb-client exits 0 only then); the keys go to $KEYS.
send_records() {
  local from="$1" count="$2" i=0 batch id=1 args pids=() pid bad=0
  while [ "$i" -lt "$count" ]; do
    args=()
    for ((batch = 0; batch < 100 && i < count; batch++, i++)); do
      args+=("$((from + i)),$((700000 + i)),1")
    done
    apb-client send "127.0.0.1:$PORT" "${args[@]}" --id "$id" --timeout 20 >/dev/null &
    pids+=($!)
    printf '%s\n' "${args[@]%%,*}" >> "$KEYS.new"
    id=$((id + 1))
  done
  for pid in "${pids[@]}"; do wait "$pid" || bad=$((bad + 1)); done
  [ "$bad" = 0 ] || fail "$bad batches of the records from key $from were not acknowledged"
  cat "$KEYS.new" >> "$KEYS" && rm -f "$KEYS.new"
}

# Every acknowledged key is in the register: the state file as the running server
# would save it now (apb-admin save, then state-dump of the saved file).
nothing_lost() {
  local want got
  want="$(sort -u "$KEYS" | wc -l)"
  admin_as_service save >/dev/null || fail "apb-admin save failed"
  got="$(apb-admin state-dump --state-only "$STATE/Torvane.dat" | cut -d, -f1 | sort -u |
         comm -12 - <(sort -u "$KEYS") | wc -l)"
  [ "$got" = "$want" ] || fail "$((want - got)) of $want acknowledged records are missing after $1"
  note "all $want acknowledged records are there after $1"
}

ensure_running() {
  nft delete table inet apbtest 2>/dev/null
  systemctl start firebird3.0
  wait_for 30 fb_up || fail "Firebird does not listen (precondition of this check)"
  is_active && served >/dev/null 2>&1 && return 0
  systemctl start "$UNIT" || true
  wait_for 30 served || fail "the service does not serve (precondition of this check)"
}

set_designated() {
  printf "SET SQL DIALECT 1;\nCONNECT 'localhost:%s';\nUPDATE INIDATA SET ID_STRING = '%s' WHERE ID_SECTION = 'ANTIPASSBACK' AND ID_KEY = 'TorvaneComp';\nCOMMIT;\n" \
    "$DB" "$1" | ISC_USER=SYSDBA ISC_PASSWORD="$(sysdba_password)" "$ISQL" -q -b >/dev/null ||
    fail "cannot change TorvaneComp"
}

# ---- the checks ----

check_firebird() {
  wait_for 30 fb_up || fail "Firebird does not listen on 3050"
  rm -f "$DB"
  head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > /root/admin-password
  ISC_USER=SYSDBA ISC_PASSWORD="$(sysdba_password)" APB_OPERATOR_PASSWORD="$(cat /root/admin-password)" \
    /mnt/apb/db/create-db.sh --comp "$HOST" --port "$PORT" "localhost:$DB" >/dev/null ||
    fail "cannot create the demo installation database"
  note "demo installation database $DB (TorvaneComp=$HOST, TorvanePort=$PORT)"
}

# First installation: the unit is enabled but not started (no settings file yet).
check_install() {
  dpkg -i /mnt/apb/apb-server-1.deb >/dev/null || fail "dpkg -i failed"
  [ "$(systemctl is-enabled "$UNIT")" = enabled ] || fail "the unit is not enabled after installation"
  sleep 1
  is_inactive || fail "the service was started by the first installation: $(systemctl is-active "$UNIT")"
  note "installed: enabled, not started"
}

# Settings and password as docs/operating.md says, then enable --now.
check_start() {
  local L P
  L="$(printf '%s' SYSDBA | apb-admin scramble)"
  P="$(printf '%s' "$(sysdba_password)" | apb-admin scramble)"
  (umask 077
   printf '[VTR]\nLocation=localhost\nPath=%s\nPROTOCOL=TCP\n[LN]\nL=%s\nP=%s\n[NET]\nReqTime=15\n' "$DB" "$L" "$P" > /etc/VTR.ini
   install -m 600 /root/admin-password /etc/apb-server/admin-password)
  # For the test only: a shorter watchdog interval (60 s installed) and the metrics.
  mkdir -p "/etc/systemd/system/$UNIT.service.d"
  printf '[Service]\nWatchdogSec=10s\nEnvironment=APB_METRICS_LISTEN=%s\n' "$METRICS" \
    > "/etc/systemd/system/$UNIT.service.d/test.conf"
  systemctl daemon-reload
  systemctl enable --now "$UNIT" || fail "systemctl enable --now failed"
  wait_for 30 served || fail "the service does not serve within 30 s of enable --now"
  note "serving on $PORT after enable --now"
}

check_journal() {
  local line
  line="$(run_log -p info..info | grep '^configured: designated computer')"
  [ -n "$line" ] || fail "no \"configured\" line at priority info: $(run_log | tail -5)"
  run_log -p err | grep -q 'configured: designated' && fail "the \"configured\" line is logged as an error"
  run_log | grep -q '^<[0-7]>' && fail "a priority prefix reached the journal as text"
  note "journal: $line (info)"
}

# The administrator's status as docs/operating.md gives it, by the service user's name.
check_admin() {
  local out json
  out="$(sudo -u apb-server apb-admin status 2>&1)" || fail "sudo -u apb-server apb-admin status: $out"
  grep -q "configured: designated computer $HOST, port $PORT" <<<"$out" || fail "status says: $out"
  json="$(sudo -u apb-server apb-admin status --json 2>&1)" || fail "apb-admin status --json: $json"
  grep -q '"configured":true' <<<"$json" || fail "status --json says: $json"
  note "apb-admin status and --json answer as the service user"
}

check_metrics() {
  local text
  text="$(exec 3<>"/dev/tcp/${METRICS%:*}/${METRICS#*:}" &&
          printf 'GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n' >&3 && cat <&3)" || fail "no metrics endpoint"
  grep -q '^HTTP/1.[01] 200' <<<"$text" || fail "metrics: $(head -1 <<<"$text")"
  grep -q '^apb_configured 1' <<<"$text" || fail "metrics do not say configured"
  grep -q '^apb_records_accepted_total [1-9]' <<<"$text" || fail "metrics count no accepted record"
  note "metrics scraped ($(wc -c <<<"$text") bytes)"
}

# SIGSTOP: the pings stop, the watchdog kills it, systemd starts it again, and the
# journal brings back what was acknowledged.
check_watchdog() {
  ensure_running
  local pid restarts
  send_records 1000000 1000
  pid="$(main_pid)"; restarts="$(prop NRestarts)"
  kill -STOP "$pid"
  wait_for 60 restarted_since "$restarts" || fail "the watchdog did not restart a stopped server within 60 s"
  wait_for 30 served || fail "not serving again after the watchdog's restart"
  [ "$(main_pid)" != "$pid" ] || fail "the same process runs"
  unit_log | grep -qi 'watchdog timeout' || fail "systemd logged no watchdog timeout"
  nothing_lost "the watchdog's restart"
}

# SIGKILL: Restart=on-failure, nothing acknowledged lost.
check_kill() {
  ensure_running
  local pid restarts
  send_records 1001000 1000
  pid="$(main_pid)"; restarts="$(prop NRestarts)"
  kill -KILL "$pid"
  wait_for 30 restarted_since "$restarts" || fail "not restarted after SIGKILL"
  wait_for 30 served || fail "not serving again after SIGKILL"
  nothing_lost "SIGKILL and the restart"
}

# A stop saves: the state file holds every acknowledged record, the journal is empty.
check_stop() {
  ensure_running
  send_records 1002000 1000
  systemctl stop "$UNIT" || fail "systemctl stop failed"
  [ "$(prop Result)" = success ] || fail "the stop ended with $(prop Result)"
  local want got
  want="$(sort -u "$KEYS" | wc -l)"
  got="$(apb-admin state-dump --state-only "$STATE/Torvane.dat" | cut -d, -f1 | sort -u |
         comm -12 - <(sort -u "$KEYS") | wc -l)"
  [ "$got" = "$want" ] || fail "the saved state file lacks $((want - got)) of $want acknowledged records"
  # The journal keeps its laid-out file; what counts is that it holds no entry.
  local entries
  entries="$(apb-admin state-dump "$STATE/Torvane.dat" 2>&1 >/dev/null |
             sed -n 's/.*Torvane\.jnl: \([0-9]*\) entries.*/\1/p')"
  [ "${entries:-0}" = 0 ] || fail "the journal holds $entries entries after the stop's save"
  note "stop saved all $want records, journal empty"
}

# Another designated computer: the service stops with exit 0 and stays stopped.
check_other_computer() {
  ensure_running
  local restarts
  restarts="$(prop NRestarts)"
  set_designated OTHERPC
  systemctl restart "$UNIT"
  wait_for 30 is_inactive || fail "still $(systemctl is-active "$UNIT") with another designated computer"
  sleep 7  # RestartSec=5s and then some: a restart would have begun
  is_inactive || fail "restarted although another computer is designated"
  [ "$(prop ExecMainStatus)" = 0 ] || fail "exit status $(prop ExecMainStatus)"
  [ "$(prop NRestarts)" = "$restarts" ] || fail "restarted $(( $(prop NRestarts) - restarts )) times"
  unit_log -p err | grep -q 'another computer is designated' || fail "the reason was not logged as an error"
  set_designated "$HOST"
  note "another designated computer: exit 0, no restart"
}

# The cluster's drop-in (docs/cluster.md, the systemd alternative): the unit disabled,
# started by hand as Pacemaker would, with the cluster's computer name; a crash is
# left to the cluster (Restart=no), the state folder is where the shared volume goes.
CLUSTER_DROPIN="/etc/systemd/system/$UNIT.service.d/cluster.conf"
# Back to the unit as installed, also when the check fails, so that the next checks
# start from it.
undo_cluster_dropin() {
  rm -f "$CLUSTER_DROPIN"
  set_designated "$HOST"
  systemctl daemon-reload
  systemctl enable "$UNIT" 2>/dev/null
  systemctl reset-failed "$UNIT" 2>/dev/null
}
check_cluster_dropin() {
  ensure_running
  local dropin="$CLUSTER_DROPIN" pid restarts
  trap undo_cluster_dropin EXIT
  install -m 644 /usr/share/doc/apb-server/examples/RUR_APB_Server-cluster.conf "$dropin" ||
    fail "the package has no cluster drop-in"
  grep -qx 'Environment=APB_COMPUTER_NAME=APBCLUSTER' "$dropin" || fail "the drop-in sets no computer name"
  set_designated APBCLUSTER
  systemctl daemon-reload
  systemctl disable "$UNIT" 2>/dev/null
  systemctl restart "$UNIT"
  wait_for 30 served || fail "not serving under the drop-in with TorvaneComp=APBCLUSTER"
  [ "$(systemctl is-enabled "$UNIT")" = disabled ] || fail "the unit is still enabled"
  [ -e /var/lib/private/apb-server/apb-server.lock ] || fail "the state folder is not /var/lib/private/apb-server"
  send_records 1003000 100
  pid="$(main_pid)"; restarts="$(prop NRestarts)"
  kill -KILL "$pid"
  wait_for 10 is_inactive || fail "the unit is $(systemctl is-active "$UNIT") after SIGKILL"
  sleep 7  # RestartSec=5s and then some: a restart would have begun
  is_inactive || fail "systemd restarted the server although the drop-in leaves that to the cluster"
  [ "$(prop NRestarts)" = "$restarts" ] || fail "restarted $(( $(prop NRestarts) - restarts )) times"
  undo_cluster_dropin
  trap - EXIT
  ensure_running
  nothing_lost "a SIGKILL under the cluster's drop-in"
  note "cluster drop-in: disabled, serves as APBCLUSTER, not restarted after SIGKILL"
}

# Upgrade while running: afterwards the new package's binary serves.
check_upgrade() {
  ensure_running
  local pid exe
  pid="$(main_pid)"
  dpkg -i /mnt/apb/apb-server-2.deb >/dev/null || fail "dpkg -i of the newer package failed"
  wait_for 30 is_active || fail "the service is $(systemctl is-active "$UNIT") after the upgrade"
  wait_for 30 served || fail "not serving after the upgrade"
  [ "$(main_pid)" != "$pid" ] || fail "the process from before the upgrade still runs"
  exe="$(readlink "/proc/$(main_pid)/exe")"
  [ "$exe" = /usr/sbin/apb-server ] || fail "the service runs $exe"
  nothing_lost "the upgrade"
  note "upgraded to $(dpkg-query -W -f '${Version}' apb-server): running the new binary"
}

# Remove while running: stopped, no server process left; the state folder and the
# settings stay.
check_remove() {
  ensure_running
  apt-get remove -y -qq apb-server >/dev/null 2>&1 || fail "apt-get remove failed"
  is_active && fail "the service is still active after remove"
  pgrep -x apb-server >/dev/null && fail "a server process is left after remove: $(pgrep -a -x apb-server)"
  [ -f "$STATE/Torvane.dat" ] || fail "remove dropped the state file"
  [ -f /etc/VTR.ini ] && [ -f /etc/apb-server/admin-password ] || fail "remove dropped the settings"
  note "removed: stopped, nothing left running, state and settings kept"
}

# Purge: the state folder and the password go, /etc/VTR.ini (the installation's
# database settings, not the package's) stays.
check_purge() {
  apt-get purge -y -qq apb-server >/dev/null 2>&1 || fail "apt-get purge failed"
  for p in /var/lib/apb-server "$STATE" /etc/apb-server; do
    [ -e "$p" ] && fail "purge left $p"
  done
  [ -f /etc/VTR.ini ] || fail "purge deleted /etc/VTR.ini"
  pgrep -x apb-server >/dev/null && fail "a server process is left after purge"
  note "purged: state folder and password gone, /etc/VTR.ini kept"
}

# The database refuses connections (its server stopped): the service waits, says
# for what in its status, and names the reason in the log.
check_db_refused() {
  ensure_running
  local text
  systemctl stop firebird3.0 || fail "cannot stop Firebird"
  systemctl restart "$UNIT" || fail "restart failed"
  wait_for 20 logged_error 'installation database unreachable' ||
    fail "\"installation database unreachable\" not logged within 20 s"
  text="$(run_log -p err | grep 'installation database unreachable' | tail -1)"
  grep -qi 'Failed to establish a connection' <<<"$text" || fail "the log gives no reason: $text"
  wait_for 10 status_says 'waiting for the installation database' ||
    fail "STATUS= says \"$(prop StatusText)\" while the database is unreachable"
  note "log: $text"
  note "status: $(prop StatusText)"
  systemctl start firebird3.0 || fail "cannot start Firebird"
  wait_for 30 fb_up || fail "Firebird did not come back"
  wait_for 30 served || fail "not serving once the database is back"
  wait_for 10 status_says 'serving' || fail "STATUS= says \"$(prop StatusText)\" once configured"
  note "status: $(prop StatusText)"
}

# A database host that never answers (its packets dropped): the login gives up within
# its bound, the watchdog stays fed, a stop is prompt.
check_db_silent() {
  ensure_running
  local pid restarts text began took
  systemctl stop "$UNIT"
  nft -f - <<'NFT' || fail "cannot add the nftables rule"
table inet apbtest {
  chain input { type filter hook input priority 0; tcp dport 3050 drop; }
}
NFT
  systemctl start "$UNIT" || fail "start failed"
  pid="$(main_pid)"; restarts="$(prop NRestarts)"
  began=$SECONDS
  wait_for 25 logged_error 'installation database unreachable' ||
    fail "\"installation database unreachable\" not logged within 25 s of the start"
  text="$(run_log -p err | grep 'installation database unreachable' | tail -1)"
  note "log after $((SECONDS - began)) s: $text"
  note "status: $(prop StatusText)"
  sleep 15  # past the watchdog interval (10 s here) with the gate still waiting
  [ "$(main_pid)" = "$pid" ] && [ "$(prop NRestarts)" = "$restarts" ] ||
    fail "the watchdog restarted the service while the database did not answer"
  status_says 'waiting for the installation database' ||
    fail "STATUS= says \"$(prop StatusText)\" while the gate waits"
  began=$SECONDS
  timeout 60 systemctl stop "$UNIT"
  took=$((SECONDS - began))
  [ "$took" -le 20 ] || fail "systemctl stop took $took s while the gate waited"
  note "stop took $took s; no restart while waiting"
  ensure_running
}

"check_$1"
