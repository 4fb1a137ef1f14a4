#!/usr/bin/env bash
# Installs every Debian package that building and testing dorv needs on a fresh Debian 12 machine.
# Run as root. Safe to run again: apt-get skips what is already there.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh must run as root (try: sudo bash scripts/setup.sh)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-14 libclang-rt-14-dev lld-14
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libgnutls28-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libsodium-dev librust-blake3-dev
  libcli11-dev libspdlog-dev libfmt-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3 openssl ca-certificates
  openssh-client openssh-server coturn iproute2 util-linux procps time hyperfine iperf3 socat curl
  nftables
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# coturn and sshd are started by the tests themselves, never as system services.
