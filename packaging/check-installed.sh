#!/usr/bin/env bash
# Runs the installed programs the way the user unit does: init twice, trust,
# the service on a free port, status (a version query over TLS checked
# against the authority) and a stop by SIGTERM. Given the software token's
# folder (libsoftskf.so and softskf-admin built for this processor; root
# only, as it installs the library in /opt/sealgateservice.kq), a page's
# sequence too: getProvider, getCertList, selectCert and sign, the signature
# checked by openssl. Every file goes to a scratch folder removed afterwards.
# Usage: check-installed.sh VERSION [ROOT [TOKEN]]   (ROOT: an unpacked package, else /)
set -euo pipefail
version=$1
root=${2:-}
token=${3:-}
bin=$root/usr/bin
work=$(mktemp -d)
pid=
cleanup() {
    [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
    [ -z "$token" ] || rm -f /opt/sealgateservice.kq/libsoftskf.so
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
origin=https://check.sealgate.example
# The origin may use keys without a consent dialog, and the software token's
# empty PIN is presented: nothing here can show a dialog.
sed -i -e "s/\"first_port\": 5376/\"first_port\": $port/" \
    -e "s|\"origins\": \[\]|\"origins\": [\"$origin\"]|" \
    -e 's|"present_empty": false|"present_empty": true|' "$config"
if command -v certutil >/dev/null; then
    "$bin/sealgate-setup" trust --config "$config" >/dev/null || fail "trust"
fi
if [ -n "$token" ]; then
    install -m 0644 "$token/libsoftskf.so" /opt/sealgateservice.kq/libsoftskf.so
    export SOFTSKF_DIR=$work/token
    "$token/softskf-admin" demo >/dev/null
    "$token/softskf-admin" set rsa-digest sha256 >/dev/null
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

if [ -n "$token" ]; then
    expect() {
        local reply
        reply=$(curl -s --cacert "${config%/*}/sealgate-ca.pem" -H "Origin: $origin" \
            "https://127.0.0.1:$port/" -d "{\"id\":\"check\",\"data\":$1}")
        printf '%s' "$reply" | grep -qF "$2" || fail "$1 answered $reply"
        printf '%s' "$reply"
    }
    expect '{"pcode":0,"name":"libsoftskf.so","type":3}' '{"code":0,"pcode":0,"pid":0}' >/dev/null
    expect '{"pcode":5,"pid":0,"query":{}}' '"code":0' >/dev/null
    expect '{"pcode":6,"pid":0,"type":1,"certid":0}' '"code":0' >/dev/null
    expect '{"ccode":1,"pid":0,"sign":"aGVsbG8=","flags":6}' '"code":0' |
        sed -n 's/.*"signed":"\([^"]*\)".*/\1/p' | base64 -d >"$work/signed.der"
    # The signer's certificate travels inside and its authority is the demo
    # token's own: what is checked is the signature over "hello".
    openssl cms -verify -inform DER -in "$work/signed.der" -noverify -out "$work/content" \
        2>"$work/verify" || fail "openssl does not verify the signature: $(cat "$work/verify")"
    [ "$(cat "$work/content")" = hello ] || fail "the signed content is not 'hello'"
fi

kill -TERM "$pid"
wait "$pid" || fail "the service did not stop with status 0"
pid=
if command -v pgrep >/dev/null && pgrep -f "sealgate-service --config $config" >/dev/null; then
    fail "a service process outlived the stop"
fi
