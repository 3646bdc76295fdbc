# Shared by the scripts in this directory. Source it; do not run it.
set -euo pipefail

ZEM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The processors this run may use: nproc follows the affinity mask but not a
# cgroup's CPU quota, under which as many jobs as processors would only
# stretch each one (and a test's time past its limit).
zem_cpu_count() {
  local cpus quota period
  cpus="$(nproc 2>/dev/null || echo 2)"
  if [ -r /sys/fs/cgroup/cpu.max ]; then
    read -r quota period </sys/fs/cgroup/cpu.max || true
  elif [ -r /sys/fs/cgroup/cpu/cpu.cfs_quota_us ] && [ -r /sys/fs/cgroup/cpu/cpu.cfs_period_us ]; then
    quota="$(cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us)"
    period="$(cat /sys/fs/cgroup/cpu/cpu.cfs_period_us)"
  fi
  if [[ "${quota:-}" =~ ^[0-9]+$ && "${period:-}" =~ ^[0-9]+$ ]] && [ "$period" -gt 0 ]; then
    local allowed=$(((quota + period - 1) / period))
    [ "$allowed" -ge 1 ] && [ "$allowed" -lt "$cpus" ] && cpus="$allowed"
  fi
  echo "$cpus"
}
ZEM_JOBS="${ZEM_JOBS:-$(zem_cpu_count)}"

zem_log() { printf '==> %s\n' "$*" >&2; }
zem_die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# zem_require_packages PKG...: installs the Debian packages that are missing
# (as root, with apt-get), or stops and names them.
zem_require_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    zem_die "missing Debian packages: ${missing[*]} (install them with: sudo apt-get install ${missing[*]})"
  fi
  zem_log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || zem_die "apt-get update failed; needed packages: ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    zem_die "apt-get install failed for: ${missing[*]}"
}

# What the Linux build and its tests need.
ZEM_BASE_PACKAGES=(cmake ninja-build g++ git libgtest-dev libgmock-dev googletest nlohmann-json3-dev)

# zem_build PRESET [TARGET...]: configures and builds a CMake preset.
zem_build() {
  local preset="$1"; shift
  cmake --preset "$preset" -S "$ZEM_ROOT" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build "$ZEM_ROOT/build/$preset" -j "$ZEM_JOBS" --target "$@"
  else
    cmake --build "$ZEM_ROOT/build/$preset" -j "$ZEM_JOBS"
  fi
}
