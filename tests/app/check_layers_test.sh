#!/usr/bin/env bash
# The layer check passes this tree and fails a small tree for each way of
# breaking the order. Usage: check_layers_test.sh CHECK_SCRIPT SOURCE_ROOT
set -u
check=$1 source=$2
fails=0
expect() {  # expect STATUS TEXT-IN-OUTPUT ROOT
  local out status
  out=$("$check" "$3" 2>&1); status=$?
  if [ "$status" -ne "$1" ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL: wanted status $1 and '$2' for $3, got $status:"; echo "$out"; fails=1
  fi
}

expect 0 "every include follows the order" "$source"

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
tree() {  # tree NAME FILE INCLUDE...: a minimal tree with one file holding the includes
  local root="$tmp/$1" file=$2; shift 2
  mkdir -p "$root/src/codec" "$root/$(dirname "$file")"
  : >"$root/src/codec/Base64.h"
  for inc in "$@"; do printf '#include "%s"\n' "$inc" >>"$root/$file"; done
  echo "$root"
}
expect 0 "every include follows the order" "$(tree down src/app/main.cpp codec/Base64.h sealgate/Version.h json/json.h)"
expect 1 "src/codec/Trace.h:2: codec includes protocol" "$(tree up src/codec/Trace.h codec/Base64.h protocol/JsonText.h)"
expect 1 "src/skf/skf_sign.cpp:1: skf includes cms" "$(tree beside src/skf/skf_sign.cpp cms/CX509.h)"
expect 1 "src/provider/SMProvider.h:1: provider includes protocol" "$(tree provider src/provider/SMProvider.h protocol/Access.h)"
expect 1 "tokens/softskf/store.cpp:1: the software token includes a header from src/" "$(tree token tokens/softskf/store.cpp codec/HexCode.h)"
exit $fails
