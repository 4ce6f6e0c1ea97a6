# Debian 12 packages the build, the tests and the demo need; sourced by scripts/*.
APB_PACKAGES=(
  build-essential cmake g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsystemd-dev
  firebird-dev libfbclient2 firebird3.0-server firebird3.0-utils
  python3 procps iproute2
  debhelper lintian fakeroot
  systemd-container debootstrap
  libcivetweb-dev nlohmann-json3-dev prometheus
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
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
