#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the installed product need. Quick when
# everything is there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev nlohmann-json3-dev libfmt-dev libacl1-dev libicu-dev libplist-dev
  libcurl4-openssl-dev libarchive-dev libxml2-dev zlib1g-dev libxml2-utils openssl libjpeg-dev zsh liburiparser-dev
  clang-19 libclang-rt-19-dev
  procps psmisc util-linux passwd openssl
  libgtk-3-dev libgdk-pixbuf-2.0-dev libcanberra-dev
  libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xvfb dbus
  # Guardian asks X servers which process holds each client connection (the X-Resource extension).
  libxcb1-dev libxcb-res0-dev
  # The end-to-end tests relay display connections as a user with a shell would, and keep one in an
  # io_uring ring.
  socat liburing-dev
  chromium
  # At run time: the application's own update and removal ask for an administrator through pkexec
  # (Debian 12's package of it; "policykit-1" before), with polkitd behind it.
  pkexec polkitd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "bootstrap: all packages present"
fi

# llama.cpp's shared libraries, built once into the per-user cache (see scripts/llama.sh).
"$(dirname "$0")/llama.sh" >/dev/null
