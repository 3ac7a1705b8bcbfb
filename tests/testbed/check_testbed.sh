#!/usr/bin/env bash
# Checks kestrova-testbed the way an independent client would, with curl, openssl and python3's
# standard library only: a time proof from the control origin and from every control proxy whose
# signature verifies with the built-in public key, DoH answers in the JSON form and in RFC 8484
# wire format that parse and carry the zone's addresses, and a node gateway's readiness answer.
#
#   check_testbed.sh loopback <kestrova-testbed> <service.json>
#   check_testbed.sh netns <kestrova-testbed> <service.json> <testbed-netns script>
#   check_testbed.sh client    (inside the client namespace; started by the netns form)
set -euo pipefail

mode=$1
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
testbed_pid=""
cleanup() {
  if [ -n "$testbed_pid" ]; then
    kill -TERM "$testbed_pid" 2>/dev/null || true
    wait "$testbed_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
curl_() { curl -sS --fail-with-body --max-time 10 "$@"; }

# json_get FILE EXPR: a value out of a JSON file, EXPR in Python syntax over `d`.
json_get() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }

prepare_identity() {  # the built-in values an independent client would hold
  local service=$1
  json_get "$service" 'd["timeProofPublicKey"]' | base64 -d >"$work/time.der"
  openssl pkey -pubin -inform DER -in "$work/time.der" -out "$work/time.pem"
  json_get "$service" 'd["proxyCaPem"]' >"$work/proxy-ca.pem"
  label=$(json_get "$service" 'd["labels"]["timeProof"]')
  origin=$(json_get "$service" 'd["controlOrigin"]')
  control_host=${origin#https://}
  control_ip4=$(json_get "$service" 'd["testbed"]["hosts"]["control"]["ipv4"][0]')
  control_ip6=$(json_get "$service" 'd["testbed"]["hosts"]["control"]["ipv6"][0]')
  gateway_host=$(json_get "$service" 'd["testbed"]["hosts"]["gateway"]["name"]')
}

# verify_ready NAME URL [curl options...]: the gateway echoes a fresh probe token.
verify_ready() {
  local name=$1 url=$2
  shift 2
  local token
  token=$(openssl rand -hex 16)
  curl_ "$@" -H 'Cache-Control: no-cache, no-store' "$url/ready?probe=$token" >"$work/ready.json" ||
    fail "$name: no readiness answer"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d == {"ready": True, "probe": sys.argv[2]}, d' \
    "$work/ready.json" "$token" || fail "$name: readiness answer"
  echo "ok: $name answers its probe token"
}

# verify_proof NAME URL [curl options...]: fetch a proof for a fresh nonce and check it.
verify_proof() {
  local name=$1 url=$2
  shift 2
  local nonce
  nonce=$(openssl rand -base64 32 | tr '+/' '-_' | tr -d '=\n')
  curl_ "$@" -H 'Content-Type: application/json' -d "{\"nonce\":\"$nonce\"}" "$url/v1/time" >"$work/proof.json" ||
    fail "$name: no time proof"
  python3 - "$work/proof.json" "$nonce" "$label" "$origin" "$work" <<'PY' || fail "$name: proof fields"
import base64, json, sys, time
proof, nonce, label, origin, work = sys.argv[1:]
d = json.load(open(proof))
assert d["nonce"] == nonce, "nonce not echoed"
ms = d["unixMillis"]
assert isinstance(ms, int) and abs(ms - time.time() * 1000) < 300_000, "time far off"
open(f"{work}/signed.txt", "w").write(f"{label}\n{origin}\n{nonce}\n{ms}\n")
open(f"{work}/sig.der", "wb").write(base64.b64decode(d["signature"], validate=True))
PY
  openssl dgst -sha256 -verify "$work/time.pem" -signature "$work/sig.der" "$work/signed.txt" >/dev/null ||
    fail "$name: signature does not verify with the built-in key"
  echo "ok: $name time proof verifies"
}

# verify_doh_json NAME URL TYPE EXPECTED [curl options...]
verify_doh_json() {
  local name=$1 url=$2 type=$3 expected=$4
  shift 4
  curl_ "$@" -H 'Accept: application/dns-json' "$url/dns-query?name=$control_host&type=$type" >"$work/doh.json" ||
    fail "$name: no JSON answer"
  python3 - "$work/doh.json" "$control_host" "$type" "$expected" <<'PY' || fail "$name: JSON answer"
import ipaddress, json, sys
path, host, qtype, expected = sys.argv[1:]
d = json.load(open(path))
assert d["Status"] == 0 and d["TC"] is False, d
assert len(d["Question"]) == 1 and d["Question"][0]["type"] == int(qtype)
assert d["Question"][0]["name"].rstrip(".").lower() == host
got = [ipaddress.ip_address(a["data"]) for a in d["Answer"] if a["type"] == int(qtype)]
assert ipaddress.ip_address(expected) in got, got
PY
  echo "ok: $name JSON answer type $type"
}

# verify_doh_wire NAME URL TYPE EXPECTED [curl options...]: a query packed and an answer parsed
# by hand, so nothing of the testbed's DNS library is on the checking side.
verify_doh_wire() {
  local name=$1 url=$2 type=$3 expected=$4
  shift 4
  python3 - "$work/query.bin" "$control_host" "$type" <<'PY'
import os, struct, sys
path, host, qtype = sys.argv[1:]
qid = int.from_bytes(os.urandom(2), "big")
msg = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
for label in host.split("."):
    msg += bytes([len(label)]) + label.encode()
msg += b"\0" + struct.pack(">HH", int(qtype), 1)
open(path, "wb").write(msg)
PY
  curl_ "$@" -H 'Content-Type: application/dns-message' -H 'Accept: application/dns-message' \
    --data-binary "@$work/query.bin" -D "$work/headers.txt" "$url/dns-query" >"$work/answer.bin" ||
    fail "$name: no wire answer"
  grep -qi '^content-type: application/dns-message' "$work/headers.txt" || fail "$name: wire media type"
  python3 - "$work/query.bin" "$work/answer.bin" "$type" "$expected" <<'PY' || fail "$name: wire answer"
import ipaddress, struct, sys
query, answer, qtype, expected = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), int(sys.argv[3]), sys.argv[4]

def name_at(msg, off):
    labels, jumped, end = [], False, off
    for _ in range(128):
        n = msg[off]
        if n & 0xC0 == 0xC0:
            if not jumped:
                end = off + 2
            off, jumped = ((n & 0x3F) << 8) | msg[off + 1], True
            continue
        if n == 0:
            return ".".join(labels), (end if jumped else off + 1)
        labels.append(msg[off + 1:off + 1 + n].decode())
        off += 1 + n
    raise ValueError("name loop")

qid, flags, qd, an, ns, ar = struct.unpack(">HHHHHH", answer[:12])
assert qid == struct.unpack(">H", query[:2])[0], "id differs"
assert flags & 0x8000 and not flags & 0x0200 and flags & 0x000F == 0 and qd == 1, hex(flags)
qname, off = name_at(answer, 12)
assert struct.unpack(">HH", answer[off:off + 4]) == (qtype, 1)
off += 4
addrs = []
for _ in range(an):
    owner, off = name_at(answer, off)
    rtype, rclass, ttl, rdlen = struct.unpack(">HHIH", answer[off:off + 10])
    off += 10
    if rtype == qtype and rclass == 1:
        addrs.append(ipaddress.ip_address(answer[off:off + rdlen]))
    off += rdlen
assert ipaddress.ip_address(expected) in addrs, addrs
PY
  echo "ok: $name wire answer type $type"
}

# The same switch an admin API user would flip: a wrong signature must be caught.
verify_wrong_signature_caught() {
  local admin_opts=("$@")
  curl_ "${admin_opts[@]}" -d '{"target":"control","path":"/v1/time","wrongSignature":true,"count":1}' \
    "$admin_url/v1/admin/faults" >/dev/null || fail "admin: cannot set a fault"
  if (verify_proof "faulted control" "${control_args[@]}") >/dev/null 2>&1; then
    fail "a wrong signature verified"
  fi
  curl_ "${admin_opts[@]}" "$admin_url/v1/admin/log?target=control&path=/v1/time" >"$work/log.json"
  python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["total"] >= 2 and d["entries"][-1]["faultId"] > 0' \
    "$work/log.json" || fail "admin: the log does not show the faulted request"
  echo "ok: a wrong signature is caught and logged"
}

case "$mode" in
  loopback)
    bin=$2 service=$3
    prepare_identity "$service"
    mkfifo "$work/out"
    "$bin" --service "$service" --pki "$work/pki" >"$work/out" 2>"$work/err" &
    testbed_pid=$!
    exec 3<"$work/out"
    read -t 30 -r status <&3 || { cat "$work/err" >&2; fail "the testbed did not start"; }
    echo "$status" >"$work/status.json"
    port() { json_get "$work/status.json" "[e['port'] for e in d['endpoints'] if e['target'] == '$1'][0]"; }
    cport=$(port control)
    # The control origin by name, resolved to loopback, verified against the service root.
    control_args=("https://$control_host:$cport" --resolve "$control_host:$cport:127.0.0.1" --cacert "$work/pki/service-root.pem")
    verify_proof control "${control_args[@]}"
    for i in 1 2 3; do
      verify_proof "proxy-$i" "https://127.0.0.1:$(port proxy-$i)" --cacert "$work/proxy-ca.pem"
    done
    for i in 1 2 3 4; do
      url="https://127.0.0.1:$(port doh-$i)"
      verify_doh_json "doh-$i" "$url" 1 "$control_ip4" --cacert "$work/pki/service-root.pem"
      verify_doh_wire "doh-$i" "$url" 28 "$control_ip6" --cacert "$work/pki/service-root.pem"
    done
    gport=$(port gateway-testbed-1)
    verify_ready gateway-testbed-1 "https://$gateway_host:$gport" --resolve "$gateway_host:$gport:127.0.0.1" \
      --cacert "$work/pki/service-root.pem"
    # A "direct" node's gateway chains to the inner root alone.
    gport=$(port gateway-testbed-2)
    verify_ready gateway-testbed-2 "https://$gateway_host:$gport" --resolve "$gateway_host:$gport:127.0.0.1" \
      --cacert "$work/pki/inner-root.pem"
    admin_url=$(json_get "$work/status.json" 'd["admin"]')
    verify_wrong_signature_caught
    # A clean stop on SIGTERM, with nothing on standard error (sanitizer builds report there).
    kill -TERM "$testbed_pid"
    rc=0
    wait "$testbed_pid" || rc=$?
    testbed_pid=""
    [ "$rc" -eq 0 ] && [ ! -s "$work/err" ] || { cat "$work/err" >&2; fail "the testbed stopped with $rc"; }
    echo "ok: clean stop"
    ;;
  netns)
    bin=$2 service=$3 netns=$4
    if [ "$(id -u)" -ne 0 ]; then
      echo "SKIP: the namespace check needs root"
      exit 77
    fi
    # An entry under /run/netns that is no namespace (one being made or removed by another run):
    # the run's clean-up handles only its own, so it reports nothing about this one.
    mkdir -p /run/netns
    stub="/run/netns/kvx-stub-$$"
    : >"$stub"
    rc=0
    "$netns" --testbed "$bin" --service "$service" -- "$here/check_testbed.sh" client 2>"$work/netns.err" || rc=$?
    rm -f "$stub"
    cat "$work/netns.err" >&2
    [ "$rc" -eq 0 ] || fail "the client namespace's checks ended with $rc"
    if grep -q '^Error:' "$work/netns.err"; then fail "the namespaces' clean-up reported errors"; fi
    echo "ok: a quiet clean-up"
    ;;
  client)
    service=$KV_TESTBED_SERVICE_JSON
    prepare_identity "$service"
    # The control origin on its own name and port, through the namespace's hosts file and trust store.
    control_args=("$origin")
    verify_proof control "${control_args[@]}"
    verify_proof "control over IPv6" "https://[$control_ip6]" --cacert "$KV_TESTBED_PKI/service-root.pem"
    i=0
    for url in $(json_get "$service" '" ".join(d["controlProxies"])'); do
      i=$((i + 1))
      verify_proof "proxy-$i" "$url" --cacert "$work/proxy-ca.pem"
    done
    i=0
    for url in $(json_get "$service" '" ".join(s["endpoint"].rsplit("/", 1)[0] for s in d["dohSources"])'); do
      i=$((i + 1))
      verify_doh_json "doh-$i" "$url" 1 "$control_ip4"
      verify_doh_wire "doh-$i" "$url" 28 "$control_ip6"
    done
    verify_ready gateway-testbed-1 "https://$gateway_host"
    gport=$(json_get "$KV_TESTBED_READY" "[e['port'] for e in d['endpoints'] if e['target'] == 'gateway-testbed-2'][0]")
    verify_ready gateway-testbed-2 "https://$gateway_host:$gport" --cacert "$KV_TESTBED_PKI/inner-root.pem"
    admin_url="http://admin"
    verify_wrong_signature_caught --unix-socket "${KV_TESTBED_ADMIN#unix:}"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "testbed check passed ($mode)"
