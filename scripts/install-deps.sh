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
  # network peers: TLS (certtool, gnutls-serv/cli), NBD servers and clients,
  # HTTP/FTP servers, SSH server and agent
  gnutls-bin nbdkit nbd-server libnbd-bin python3-libnbd lighttpd vsftpd
  openssh-server openssh-client
  # locale sources from which a test compiles a decimal-comma locale
  locales
  # the fuzz targets: clang with libFuzzer and the sanitizer runtimes, and
  # the symbolizer for readable reports
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
