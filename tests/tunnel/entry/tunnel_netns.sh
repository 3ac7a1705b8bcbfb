#!/usr/bin/env bash
# The tunnel through real TUN devices between two network namespaces of its own, over one lane and
# over three: TCP and UDP both ways at once (a fixed amount each way), the gateway carrying the flows on
# every lane it offered, and nothing of the test left behind.
#
#   tunnel_netns.sh PEER
# PEER is the tunnel_peer program. Exits 77 (skipped) when not root.
set -uo pipefail

peer=${1:?usage: tunnel_netns.sh PEER}
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the netns test needs root (network namespaces and TUN devices)"
  exit 77
fi
for tool in ip iperf3 python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool"; exit 1; }
done

id=$$
nsA=kvtc$id nsB=kvtg$id vethA=kvtc$id vethB=kvtg$id
work=$(mktemp -d)
pids=()
failed=0

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  pids=()
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failed=1; fi
}

wait_for() {  # wait_for <file> <seconds>
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# iperf_server <port> <log>: a one-test iperf3 server in B, returned once it accepts connections
# (the previous one-test server on that port has let it go first).
iperf_server() {
  local i port=$1
  for ((i = 0; i < 300; i++)); do
    ip netns exec "$nsB" ss -Hltn "sport = :$port" | grep -q . || break
    sleep 0.1
  done
  ip netns exec "$nsB" iperf3 -s -B 10.77.0.1 -p "$port" -D -1 --logfile "$2"
  for ((i = 0; i < 300; i++)); do
    ip netns exec "$nsB" ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.1
  done
  echo "FAILED: iperf3 server did not listen on $port"
  failed=1
  return 1
}

# both_ways <name> <iperf3 options...>: the same fixed amount from A to B and from B to A at once,
# each way a test of its own (<name>-up.json, <name>-down.json). A test ends once its amount is
# sent, whatever time that takes, so a busy machine makes it longer, never shorter (a timed test
# measured how much a starved tunnel moved in two seconds).
both_ways() {
  local name=$1; shift
  iperf_server 5201 "$dir/iperf-$name-up.log"
  iperf_server 5202 "$dir/iperf-$name-down.log"
  ip netns exec "$nsA" timeout 600 iperf3 -c 10.77.0.1 -p 5201 -J "$@" >"$dir/$name-up.json" 2>&1 &
  local up=$!
  ip netns exec "$nsA" timeout 600 iperf3 -c 10.77.0.1 -p 5202 -R -J "$@" >"$dir/$name-down.json" 2>&1
  wait "$up"
}

ip netns add "$nsA" && ip netns add "$nsB" || exit 1
ip link add "$vethA" netns "$nsA" type veth peer name "$vethB" netns "$nsB" || exit 1
ip -n "$nsA" addr add 10.201.0.1/30 dev "$vethA"
ip -n "$nsB" addr add 10.201.0.2/30 dev "$vethB"
for ns in "$nsA" "$nsB"; do ip -n "$ns" link set lo up; done
ip -n "$nsA" link set "$vethA" up
ip -n "$nsB" link set "$vethB" up

# One run of the tunnel with `lanes` lanes (4: the multipath session): TCP and UDP both ways, then
# the gateway's counters.
run_tunnel() {
  local lanes=$1 dir="$work/lanes$1" multipath=0
  [ "$lanes" = 4 ] && multipath=1
  mkdir -p "$dir"
  ip netns exec "$nsB" "$peer" gateway --listen 10.201.0.2 --tun kvgw0 --lanes "$lanes" --dir "$dir" &
  local gw=$!
  pids+=("$gw")
  wait_for "$dir/gateway.json" 30 || { echo "FAILED: gateway did not start"; failed=1; return; }
  ip -n "$nsB" addr add 10.77.0.1/24 dev kvgw0
  ip -n "$nsB" link set kvgw0 mtu 1280 up
  ip netns exec "$nsA" "$peer" client --dir "$dir" --tun kvc0 --multipath "$multipath" &
  local client=$!
  pids+=("$client")
  wait_for "$dir/client.ready" 30 || { echo "FAILED: tunnel did not start forwarding ($lanes lanes)"; failed=1; return; }
  if [ "$multipath" = 1 ]; then
    wait_for "$dir/client.lanes" 30 || { echo "FAILED: the multipath session did not build its lanes"; failed=1; return; }
  fi
  ip -n "$nsA" addr add 10.77.0.2/24 dev kvc0
  ip -n "$nsA" link set kvc0 mtu 1280 up

  # TCP: 4 MiB each way (a sender is done once its socket took its last byte: the amount is far
  # above the 100 KB asked for, whatever the buffers still hold then). UDP: 4000 datagrams each way.
  both_ways tcp -n 4M -P 4
  both_ways udp -u -b 8M -l 1000 -k 4000 -P 4
  check "TCP both ways over $lanes lane(s)" python3 - "$dir/tcp-up.json" "$dir/tcp-down.json" <<'EOF'
import json, sys
for name in sys.argv[1:]:
    doc = json.load(open(name))
    received = doc.get("end", {}).get("sum_received", {}).get("bytes", 0)
    if received <= 100000:
        print(name, "iperf3:", doc.get("error"), "received", received, file=sys.stderr)
        sys.exit(1)
EOF
  check "UDP both ways over $lanes lane(s)" python3 - "$dir/udp-up.json" "$dir/udp-down.json" <<'EOF'
import json, sys
for name in sys.argv[1:]:
    doc = json.load(open(name))
    s = doc.get("end", {}).get("sum", {})
    received = s.get("packets", 0) - s.get("lost_packets", 0)
    if received <= 1000:
        print(name, "iperf3:", doc.get("error"), s, file=sys.stderr)
        sys.exit(1)
EOF

  kill "$client" "$gw" 2>/dev/null
  wait "$client" "$gw" 2>/dev/null
  pids=()
  check "gateway used $lanes lane(s) both ways" python3 - "$dir/gateway-counters.json" "$lanes" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))
lanes = int(sys.argv[2])
used = lambda counts: sum(1 for n in counts[:lanes] if n > 0)
# A multipath lane that failed to open is opened again: more connections than lanes then.
joined = c["lanes"] >= lanes - 1 if lanes == 4 else c["lanes"] == lanes - 1
ok = c["sessions"] == 1 and joined and used(c["uplinkByLane"]) == lanes and used(c["downlinkByLane"]) == lanes
ok = ok and c["multipathSessions"] == (1 if lanes == 4 else 0) and c["bindingViolations"] == 0
if not ok:
    print(c, file=sys.stderr)
sys.exit(0 if ok else 1)
EOF
  check "TUN devices gone with their programs ($lanes lanes)" bash -c \
    "! ip -n $nsA link show kvc0 2>/dev/null && ! ip -n $nsB link show kvgw0 2>/dev/null"
}

run_tunnel 1
run_tunnel 3
run_tunnel 4

cleanup
trap - EXIT
check "no namespace left behind" bash -c "! ip netns list | grep -qE '^($nsA|$nsB)( |\$)'"
check "no interface left behind" bash -c "! ip -o link show | grep -qE '($vethA|$vethB)'"
exit $failed
