# A Debian 12 root booted under systemd-nspawn (systemd as PID 1, a private network)
# for the package test; sourced by scripts/test-systemd. The host need not run systemd:
# the container is started with --register=no --keep-unit from cgroups of its own, one
# in each hierarchy, which apb_ns_cleanup removes again.
#
#   apb_ns_supported                   0 when containers can run here (else why in APB_NS_WHY)
#   apb_ns_make_root DIR DEB PKG...    debootstrap DIR once (cached), with PKG... and DEB's dependencies
#   apb_ns_boot DIR OPT...             boot it (changes vanish at the end: --volatile=overlay)
#   apb_ns_run CMD...                  run CMD inside (as root, with a plain environment)
#   apb_ns_cleanup                     end the container, its mounts and cgroups (also on a trap)

APB_NS_PID=""      # systemd-nspawn
APB_NS_LEADER=""   # the container's PID 1, seen from the host
APB_NS_NAME=""
APB_NS_CGROUPS=()  # the cgroups made for it, one per hierarchy
APB_NS_LOG="${APB_NS_LOG:-/dev/null}"
APB_NS_HOSTNAME="${APB_NS_HOSTNAME:-apbtest}"  # the container's host name

# The Debian mirror apt uses on this machine (the container must use the same).
apb_ns_mirror() {
  local uri
  uri="$(awk 'BEGIN { RS = ""; FS = "\n" }
    /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|$|\n)/ || /(^|\n)Suites:[ \t]*bookworm([ \t]|$|\n)/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, a, /[ \t]+/); print a[2]; exit } }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)"
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/) { if ($(i + 1) == "bookworm") print $i; break } }' \
      /etc/apt/sources.list | head -n1)"
  fi
  printf '%s\n' "${uri:-http://deb.debian.org/debian}"
}

# The host's apt sources for Debian 12 (main, updates, security), for the container.
apb_ns_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /Suites:[^\n]*bookworm/' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb[[:space:]].*[[:space:]]bookworm(-updates|-security)?[[:space:]]' /etc/apt/sources.list || true
  fi
}

apb_ns_supported() {
  APB_NS_WHY=""
  if [ "$(id -u)" -ne 0 ]; then APB_NS_WHY="not root"; return 1; fi
  for tool in systemd-nspawn debootstrap nsenter; do
    command -v "$tool" >/dev/null || { APB_NS_WHY="$tool is not installed"; return 1; }
  done
  [ -d /sys/fs/cgroup ] || { APB_NS_WHY="no /sys/fs/cgroup"; return 1; }
  local probe
  probe="$(apb_ns_cgroup_base systemd 2>/dev/null || apb_ns_cgroup_base "" 2>/dev/null)"
  if [ -z "$probe" ] || ! mkdir "$probe/apb-nspawn-probe.$$" 2>/dev/null; then
    APB_NS_WHY="the cgroup hierarchy is not writable"
    return 1
  fi
  rmdir "$probe/apb-nspawn-probe.$$"
  unshare --mount --pid --fork --uts --ipc --net true 2>/dev/null || {
    APB_NS_WHY="namespaces cannot be created (unshare failed)"
    return 1
  }
  return 0
}

# The folder of this shell's cgroup in the hierarchy of controller $1 ("systemd" for
# name=systemd, "" for the unified hierarchy).
apb_ns_cgroup_base() {
  local want="$1" id ctrl path dir
  while IFS=: read -r id ctrl path; do
    case "$ctrl" in
      "") [ -z "$want" ] || continue; [ "$id" = 0 ] || continue
          dir=/sys/fs/cgroup/unified; [ -d "$dir" ] || dir=/sys/fs/cgroup ;;
      name=systemd) [ "$want" = systemd ] || continue; dir=/sys/fs/cgroup/systemd ;;
      *) [ -n "$want" ] && [ ",$ctrl," = *",$want,"* ] || continue; dir=/sys/fs/cgroup/${ctrl%%,*} ;;
    esac
    [ -d "$dir" ] || continue
    printf '%s%s\n' "$dir" "${path%/}"
    return 0
  done < /proc/self/cgroup
  return 1
}

# Makes a cgroup named $1 below this shell's in every hierarchy (nspawn --keep-unit
# runs the container in the cgroup it is started from, and systemd inside wants one
# that it may split up).
apb_ns_cgroups_make() {
  local name="$1" id ctrl path dir parent
  APB_NS_CGROUPS=()
  while IFS=: read -r id ctrl path; do
    case "$ctrl" in
      "") dir=/sys/fs/cgroup/unified; [ -d "$dir" ] || dir=/sys/fs/cgroup ;;
      name=systemd) dir=/sys/fs/cgroup/systemd ;;
      name=*) continue ;;
      *) dir=/sys/fs/cgroup/${ctrl%%,*} ;;
    esac
    [ -d "$dir" ] || continue
    parent="$dir${path%/}"
    mkdir -p "$parent/$name" || return 1
    APB_NS_CGROUPS+=("$parent/$name")
    # A new cpuset starts without CPUs or memory nodes: no task could join it.
    if [ -f "$parent/$name/cpuset.cpus" ]; then
      cat "$parent/cpuset.cpus" > "$parent/$name/cpuset.cpus"
      cat "$parent/cpuset.mems" > "$parent/$name/cpuset.mems"
    fi
  done < /proc/self/cgroup
}

# Kills whatever is left in the cgroups made for the container and removes them,
# the folders systemd made inside first.
apb_ns_cgroups_remove() {
  local cg pid _
  for _ in 1 2 3 4 5; do
    local busy=0
    for cg in "${APB_NS_CGROUPS[@]}"; do
      [ -d "$cg" ] || continue
      while read -r pid; do
        [ -n "$pid" ] && { kill -KILL "$pid" 2>/dev/null || true; busy=1; }
      done < <(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
    done
    [ "$busy" = 0 ] && break
    sleep 0.2
  done
  for cg in "${APB_NS_CGROUPS[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
    [ -d "$cg" ] && echo "nspawn: cgroup $cg could not be removed" >&2
  done
  APB_NS_CGROUPS=()
}

# Starts systemd-nspawn in the background from the cgroups made for it; the rest of
# the arguments are nspawn's.
apb_ns_start() {
  APB_NS_NAME="apb-nspawn-$$-$RANDOM"
  apb_ns_cgroups_make "$APB_NS_NAME" || { echo "nspawn: cannot make cgroups" >&2; return 1; }
  (
    for cg in "${APB_NS_CGROUPS[@]}"; do echo "$BASHPID" > "$cg/cgroup.procs"; done
    exec systemd-nspawn --quiet --register=no --keep-unit "$@"
  ) >> "$APB_NS_LOG" 2>&1 < /dev/null &
  APB_NS_PID=$!
}

# Waits for the background nspawn to end (at most $1 seconds, then it is killed).
apb_ns_wait() {
  local limit="$1" i=0
  while kill -0 "$APB_NS_PID" 2>/dev/null && [ "$i" -lt $((limit * 10)) ]; do
    sleep 0.1
    i=$((i + 1))
  done
  kill -0 "$APB_NS_PID" 2>/dev/null && kill -KILL "$APB_NS_PID" 2>/dev/null
  local rc=0
  wait "$APB_NS_PID" 2>/dev/null || rc=$?
  APB_NS_PID=""
  return "$rc"
}

# Debian 12 in $1 with systemd, the packages named after the .deb ($2), and the
# .deb's own dependencies as apt resolves them (the .deb itself is purged again).
# Made once; a root whose list of packages or mirror differs is made anew. Network
# access is needed only here.
apb_ns_make_root() {
  local dir="$1" deb="$2"; shift 2
  local mirror key
  mirror="$(apb_ns_mirror)"
  key="$(printf '%s\n' "$mirror" "$APB_NS_HOSTNAME" "$*" "$(dpkg-deb -f "$deb" Depends)" "$(apb_ns_sources)" | sha256sum | cut -c1-16)"
  if [ -f "$dir/.apb-root-key" ] && [ "$(cat "$dir/.apb-root-key")" = "$key" ]; then
    return 0
  fi
  echo "nspawn: making the Debian 12 root $dir (debootstrap from $mirror)"
  rm -rf "$dir" "$dir.tmp"
  mkdir -p "$(dirname "$dir")"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$dir.tmp" "$mirror" \
    >> "$APB_NS_LOG" 2>&1 || { echo "nspawn: debootstrap failed (see $APB_NS_LOG)" >&2; return 1; }
  : > "$dir.tmp/etc/apt/sources.list"
  # What the Debian installer writes; the host name is the one apb_ns_boot gives.
  echo "$APB_NS_HOSTNAME" > "$dir.tmp/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    "$APB_NS_HOSTNAME" > "$dir.tmp/etc/hosts"
  apb_ns_sources > "$dir.tmp/etc/apt/sources.list.d/debian.sources"
  # Nothing installed here may start a service (this is not yet a booted system).
  printf '#!/bin/sh\nexit 101\n' > "$dir.tmp/usr/sbin/policy-rc.d"
  chmod 755 "$dir.tmp/usr/sbin/policy-rc.d"
  mkdir -p "$dir.tmp/mnt/apb"
  cp "$deb" "$dir.tmp/mnt/apb/apb-server.deb"
  apb_ns_start -D "$dir.tmp" --pipe /bin/sh -c '
      set -e
      export DEBIAN_FRONTEND=noninteractive
      apt-get update -qq
      apt-get install -y -qq --no-install-recommends "$@" /mnt/apb/apb-server.deb
      apt-get purge -y -qq apb-server
      apt-get clean
      rm -rf /var/lib/apt/lists/* /mnt/apb/apb-server.deb' sh "$@"
  apb_ns_wait 900 || { apb_ns_cgroups_remove; echo "nspawn: installing into the root failed (see $APB_NS_LOG)" >&2; return 1; }
  apb_ns_cgroups_remove
  rm -f "$dir.tmp/usr/sbin/policy-rc.d"
  echo "$key" > "$dir.tmp/.apb-root-key"
  mv "$dir.tmp" "$dir"
}

# Boots $1 with the further nspawn options; returns once the container's systemd
# has finished starting up (within 60 s).
apb_ns_boot() {
  local dir="$1"; shift
  apb_ns_start -D "$dir" --boot --private-network --volatile=overlay "$@"
  local i s
  APB_NS_LEADER=""
  for i in $(seq 1 100); do
    for s in /proc/[0-9]*/status; do
      [ "$(awk '/^PPid:/ { print $2 }' "$s" 2>/dev/null)" = "$APB_NS_PID" ] || continue
      [ "$(awk '/^NSpid:/ { print $NF }' "$s" 2>/dev/null)" = 1 ] || continue
      APB_NS_LEADER="${s#/proc/}"; APB_NS_LEADER="${APB_NS_LEADER%/status}"
    done
    [ -n "$APB_NS_LEADER" ] && break
    kill -0 "$APB_NS_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$APB_NS_LEADER" ] || { echo "nspawn: the container did not start (see $APB_NS_LOG)" >&2; return 1; }
  local state
  state="$(timeout 60 nsenter -a -r -w -t "$APB_NS_LEADER" -- /usr/bin/env -i \
           PATH=/usr/sbin:/usr/bin:/sbin:/bin systemctl is-system-running --wait 2>&1)" || true
  case "$state" in
    running|degraded) return 0 ;;
  esac
  echo "nspawn: the container's systemd did not come up: ${state:-no answer}" >&2
  return 1
}

apb_ns_run() {
  nsenter -a -r -w -t "$APB_NS_LEADER" -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/root SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# Ends the container (a clean power-off when it still answers, else a kill), then
# removes what it leaves on the host: cgroups, mounts, nspawn's propagation folder.
apb_ns_cleanup() {
  if [ -n "$APB_NS_PID" ] && kill -0 "$APB_NS_PID" 2>/dev/null; then
    # nspawn turns SIGTERM into a power-off of the container.
    kill -TERM "$APB_NS_PID" 2>/dev/null || true
    apb_ns_wait 15 || true
  fi
  APB_NS_PID=""
  APB_NS_LEADER=""
  apb_ns_cgroups_remove
  local dir="${1:-}" m
  if [ -n "$dir" ]; then
    while read -r m; do
      umount -l "$m" 2>/dev/null || true
    done < <(awk -v d="$dir" 'index($5, d) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
    rm -rf "/run/systemd/nspawn/propagate/$(basename "$dir")" 2>/dev/null || true
  fi
}
