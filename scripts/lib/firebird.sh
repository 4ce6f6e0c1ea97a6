# Starting and stopping a local Firebird 3 server without systemd; sourced by scripts/*.
# After apb_fb_start: APB_FB_PASSWORD holds the SYSDBA password, the server listens
# on 127.0.0.1:3050, and APB_FB_STARTED=1 when this script started it.

apb_fb_sysdba_password() {
  # The password the Debian package chose at install time.
  sed -n 's/^ISC_PASSWORD="\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' /etc/firebird/3.0/SYSDBA.password 2>/dev/null | head -n1
}

apb_fb_running() {
  (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null
}

apb_fb_start() {
  APB_FB_STARTED=0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  if ! apb_fb_running; then
    $sudo mkdir -p /run/firebird3.0
    $sudo chown firebird:firebird /run/firebird3.0
    $sudo su -s /bin/sh firebird -c "/usr/sbin/fbguard -daemon -forever"
    APB_FB_STARTED=1
    for _ in $(seq 1 100); do
      apb_fb_running && break
      sleep 0.1
    done
    apb_fb_running || { echo "Firebird server did not start" >&2; return 1; }
  fi
  APB_FB_PASSWORD="$(apb_fb_sysdba_password)"
  export APB_FB_PASSWORD APB_FB_STARTED
}

apb_fb_stop() {
  [ "${APB_FB_STARTED:-0}" = 1 ] || return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo pkill -x fbguard 2>/dev/null || true
  $sudo pkill -x firebird 2>/dev/null || true
}
