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
  # delay in the NAT lab (this kernel has no netem)
  vde-switch vde-wirefilter
  # a private system bus for the unpacked systemd-resolved of the split-DNS test
  dbus-daemon
  # tray: GTK 3, the StatusNotifier indicator, notifications; its desktop check runs under a private
  # X server and session bus with Debian's Python GTK bindings and saves a screenshot
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev xdg-utils
  xvfb xauth dbus dbus-x11 python3-gi gir1.2-gtk-3.0 imagemagick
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

# The userspace network stack is lwIP built from Debian's source package with our own options
# (the prebuilt library is fixed to another port's options). The sources are unpacked outside the
# repository; CMake finds them through DORV_LWIP_SOURCE_DIR, which defaults to this folder.
lwip_root=/usr/local/src/dorv
lwip_dir="$lwip_root/lwip-2.1.3"
if [ ! -f "$lwip_dir/src/core/tcp.c" ]; then
  dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "install ok installed" || {
    apt-get update
    apt-get install -y --no-install-recommends dpkg-dev
  }
  src_list=/etc/apt/sources.list.d/dorv-src.sources
  if [ ! -f "$src_list" ]; then
    # Mirror the machine's own Debian entries as source entries.
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$src_list"
    else
      cat >"$src_list" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    fi
  fi
  apt-get update
  mkdir -p "$lwip_root"
  tmp=$(mktemp -d "$lwip_root/fetch.XXXXXX")
  chmod 755 "$tmp"  # apt fetches as its own unprivileged user
  (cd "$tmp" && apt-get source --download-only lwip && dpkg-source -x --skip-patches lwip_2.1.3*.dsc lwip-2.1.3)
  rm -rf "$lwip_dir"
  mv "$tmp/lwip-2.1.3" "$lwip_dir"
  rm -rf "$tmp"
  chmod -R a+rX "$lwip_root"
fi

# The split-DNS test needs a running systemd-resolved, but installing its package rewrites
# /etc/resolv.conf and breaks this machine's name lookups. Its files are only unpacked here; the
# test runs them in namespaces of its own with a private system bus.
resolved_dir=/usr/local/src/dorv/systemd-resolved
if [ ! -x "$resolved_dir/lib/systemd/systemd-resolved" ]; then
  mkdir -p /usr/local/src/dorv
  tmp=$(mktemp -d /usr/local/src/dorv/fetch.XXXXXX)
  chmod 755 "$tmp"  # apt fetches as its own unprivileged user
  (cd "$tmp" && apt-get download systemd-resolved && dpkg-deb -x systemd-resolved_*.deb root)
  rm -rf "$resolved_dir"
  mv "$tmp/root" "$resolved_dir"
  rm -rf "$tmp"
  chmod -R a+rX "$resolved_dir"
fi
