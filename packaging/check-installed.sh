#!/usr/bin/env bash
# Runs the installed programs the way the user unit does: init twice, trust,
# the service on a free port, status (a version query over TLS checked
# against the authority) and a stop by SIGTERM. Every file goes to a
# scratch folder that is removed afterwards.
# Usage: check-installed.sh VERSION [ROOT]   (ROOT: an unpacked package, else /)
set -euo pipefail
version=$1
root=${2:-}
bin=$root/usr/bin
work=$(mktemp -d)
pid=
cleanup() {
    [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "check-installed: $*" >&2
    cat "$work/service.log" "$work/status" 2>/dev/null >&2 || true
    exit 1
}

"$bin/sealgate-service" --version | grep -qxF "sealgate-service $version" || fail "service --version"
"$bin/sealgate-setup" --version | grep -qxF "sealgate-setup $version" || fail "setup --version"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
unset SEALGATE_CONFIG XDG_RUNTIME_DIR
mkdir -p "$HOME"
config=$XDG_CONFIG_HOME/sealgate/sealgate.json
"$bin/sealgate-setup" init --if-missing --config "$config" >/dev/null || fail "init"
"$bin/sealgate-setup" init --if-missing --config "$config" >/dev/null || fail "init --if-missing"
port=$((30000 + RANDOM % 20000))
sed -i "s/\"first_port\": 5376/\"first_port\": $port/" "$config"
if command -v certutil >/dev/null; then
    "$bin/sealgate-setup" trust --config "$config" >/dev/null || fail "trust"
fi
"$bin/sealgate-service" --config "$config" >"$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 50); do
    "$bin/sealgate-setup" status --config "$config" >"$work/status" 2>&1 && break
    sleep 0.2
done
grep -q 'answers {"code":0,"data":"'"$version" "$work/status" || fail "no version reply"
if command -v certutil >/dev/null; then
    grep -q 'trusts the authority' "$work/status" || fail "the browser database does not trust"
fi
kill -TERM "$pid"
wait "$pid" || fail "the service did not stop with status 0"
pid=
if command -v pgrep >/dev/null && pgrep -f "sealgate-service --config $config" >/dev/null; then
    fail "a service process outlived the stop"
fi
