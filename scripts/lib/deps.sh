# Debian 12 packages the build, the tests and the demo need; sourced by scripts/*.
APB_PACKAGES=(
  build-essential cmake g++ clang clang-format libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
  python3 procps iproute2
  debhelper lintian fakeroot
  resource-agents
  systemd-container debootstrap
  libcivetweb-dev nlohmann-json3-dev prometheus
  g++-mingw-w64-i686-posix
  pacemaker corosync resource-agents fence-agents crmsh kmod nftables util-linux e2fsprogs
)

# Installs whatever of APB_PACKAGES is missing. Needs root (or sudo) and apt-get.
apb_install_deps() {
  local missing=()
  for p in "${APB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  apb_apt_get $sudo update -qq
  apb_apt_get $sudo install -y -qq --no-install-recommends "${missing[@]}"
}

# How long apt-get waits for another apt-get or dpkg (an unattended upgrade, say) to
# release the package system's locks, in seconds.
APB_APT_LOCK_WAIT="${APB_APT_LOCK_WAIT:-600}"

# apt-get [sudo] <arguments>, waiting for the locks instead of giving up at once.
# DPkg::Lock::Timeout makes apt-get wait for dpkg's own locks; the package lists'
# and the download cache's locks have no such option, so a run refused one of those
# is tried again every 5 s until APB_APT_LOCK_WAIT has passed.
apb_apt_get() {
  local sudo=()
  [ "${1:-}" = sudo ] && { sudo=(sudo); shift; }
  local err rc waited=0
  err="$(mktemp)"
  while :; do
    rc=0
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$APB_APT_LOCK_WAIT" "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q '^E: Could not get lock' "$err" || [ "$waited" -ge "$APB_APT_LOCK_WAIT" ]; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    [ "$waited" -eq 0 ] && echo "apt-get: another process holds the package system's lock; waiting" >&2
    sleep 5
    waited=$((waited + 5))
  done
}
