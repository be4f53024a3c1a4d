#!/usr/bin/env bash
# Installs what building and testing msgkit needs (Debian packages), if missing.
set -uo pipefail
need=()
# libsystemd-dev: sd_notify (the build works without it); libzmq3-dev: the
# benchmark's ZeroMQ baseline (likewise optional); nats-server, libnats-dev:
# msgkit-gateway and its tests (built only with libnats); libsodium-dev: the
# gateway's nkey seed files without their public key; clang-tidy (with
# run-clang-tidy) and clang-format: the static checks of scripts/test.sh; strace: the test
# that the system services keep to their units' system call filter; tshark:
# the test that reads `msgkit capture` files.
for pkg in cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev clang clang-tidy clang-format binutils pkg-config valgrind \
           libsystemd-dev libzmq3-dev scdoc man-db pybind11-dev python3-dev python3-pytest nats-server libnats-dev libsodium-dev \
           strace tshark; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
# libFuzzer's runtime comes with clang's runtime package, named per version.
clang_version=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
fuzzer_lib=$(ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a 2>/dev/null | head -1)
if [ -z "$fuzzer_lib" ]; then
  need+=("libclang-rt-${clang_version:-14}-dev")
fi
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${need[*]}"
  # tshark's package asks whether others may capture; the default (no) stands.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections 2>/dev/null || true
  $sudo apt-get update -qq || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" ||
    echo "warning: some packages could not be installed" >&2
fi
# systemd-analyze, systemd-sysusers and systemd-tmpfiles, for the unit
# files' tests (which say so when they are missing); apart from the rest,
# so that a machine where systemd does not install still builds.
if ! command -v systemd-analyze >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq || true
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd ||
    echo "warning: systemd could not be installed: the unit files are not verified" >&2
fi
for tool in cmake c++ objcopy; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
exit 0
