#!/usr/bin/env bash
# Runs a test program inside the client namespace of scripts/testbed-netns, with the reference
# service in its own namespace beside it.
#
#   in_testbed_netns.sh <testbed-netns script> <kestrova-testbed> [--gateway-tun] <program> [args...]
set -euo pipefail
netns=$1 testbed=$2
shift 2
options=()
if [ "${1:-}" = "--gateway-tun" ]; then
  options+=(--gateway-tun)
  shift
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the host's tests against the reference service need root (network namespaces)"
  exit 77
fi
exec "$netns" --testbed "$testbed" "${options[@]}" -- "$@"
