#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and their independent
# peers need, skipping those already present. Safe to run repeatedly, as root.
set -euo pipefail

packages=(
  # build tools
  build-essential cmake ninja-build pkg-config python3 ccache
  # libraries the system links against
  libglib2.0-dev libgnutls28-dev nettle-dev zlib1g-dev libbz2-dev
  libcurl4-gnutls-dev libssh2-1-dev liburing-dev
  # test framework and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent oracles used by tests
  openssl cryptsetup-bin 7zip cloop-utils bximage dmg2img mtools dosfstools
  # makes the unusual certificates of the TLS credentials tests
  python3-cryptography
  # independent readers of qcow/qcow2, VMDK and VHD/VHDX for the model test
  python3-libqcow python3-libvmdk python3-libvhdi
  # network peers: TLS (certtool, gnutls-serv/cli), NBD servers and clients,
  # HTTP/FTP servers, SSH server and agent
  gnutls-bin nbdkit nbd-server libnbd-bin python3-libnbd lighttpd lighttpd-mod-gnutls vsftpd
  openssh-server openssh-client
  # locale sources from which a test compiles a decimal-comma locale
  locales
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes, and
  # the symbolizer for readable reports
  clang libclang-rt-14-dev llvm
)

# The WebSocket tests' client runs on Node.js with the ws package. A node
# and npm already on PATH (from any source) are used as they are; Debian's
# packages are installed only when they are missing, since they conflict with
# other installs.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node's ws package, pinned, into one folder of the source tree's build/ that
# every build configuration's tests look in. A failed install is reported
# here and again by the test (which fails under CI).
ws_version=8.23.4
ws_dir="$(cd "$(dirname "$0")/.." && pwd)/build/oracles/node"
if [ ! -f "$ws_dir/node_modules/ws/package.json" ] ||
   ! grep -q "\"version\": \"$ws_version\"" "$ws_dir/node_modules/ws/package.json"; then
  mkdir -p "$ws_dir"
  echo "installing: ws@$ws_version (npm) into $ws_dir"
  npm install --no-save --no-audit --no-fund --prefix "$ws_dir" "ws@$ws_version" ||
    echo "warning: npm could not install ws@$ws_version; the WebSocket client test cannot run" >&2
fi
