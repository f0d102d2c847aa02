# Shared set-up for scripts/run and scripts/test: packages, build, configuration.
# Sourced, not run.

SEALGATE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build, the tests and the demo need.
SEALGATE_PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates
  openssl libssl-dev libjsoncpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  softhsm2 opensc p11-kit libp11-kit-dev
  valgrind libgcrypt20-dev
  chromium firefox-esr
  pinentry-gtk2 xvfb xdotool
  libnss3-tools python3 systemd passwd
  poppler-utils qpdf
  libhttp-parser-dev
  lintian devscripts file
)
# Node and npm for the browser tests, only where no node is on PATH already.
command -v node >/dev/null 2>&1 || SEALGATE_PACKAGES+=(nodejs npm)

sg_log() { printf '== %s\n' "$*" >&2; }

sg_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else sg_log "need root (or sudo) to run: $*"; return 1
  fi
}

# Installs whichever of the packages are missing.
sg_install_packages() {
  local missing=() p
  for p in "${SEALGATE_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  sg_log "installing: ${missing[*]}"
  sg_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  sg_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Installs the web tests' Node packages (web/package-lock.json) unless the installed ones
# match the lock file. The browser is Debian's Chromium: npm never downloads one.
sg_install_web() {
  [ "$SEALGATE_ROOT/web/node_modules/.package-lock.json" -nt "$SEALGATE_ROOT/web/package-lock.json" ] && return 0
  sg_log "installing the Node packages of web/"
  (cd "$SEALGATE_ROOT/web" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund)
}

# Configures and builds one CMake preset (dev, release, asan).
sg_build() {
  local preset=$1
  (cd "$SEALGATE_ROOT" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$(nproc)")
}

sg_bin() { echo "$SEALGATE_ROOT/build/$1"; }

# The settings file the service uses when nothing else is said.
sg_default_config() {
  if [ -n "${SEALGATE_CONFIG:-}" ]; then echo "$SEALGATE_CONFIG"
  elif [ "$(id -u)" -eq 0 ]; then echo /etc/sealgate/sealgate.json
  else echo "${XDG_CONFIG_HOME:-$HOME/.config}/sealgate/sealgate.json"
  fi
}
