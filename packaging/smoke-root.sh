#!/usr/bin/env bash
# Inside a clean root of one release and processor, with the package and the
# software token built for them in DIR: installs the package with apt (its
# dependencies from the archive), then runs the installed programs and a
# page's sequence on the software token (check-installed.sh).
# Usage: smoke-root.sh DIR VERSION
set -euo pipefail
dir=$1
version=$2
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "$dir"/sealgate_*.deb >/dev/null
"$dir/check-installed.sh" "$version" "" "$dir"
echo "smoke: $(dpkg --print-architecture) $(. /etc/os-release && echo "$VERSION_CODENAME"):" \
    "installed, served, signed on the software token, verified by openssl"
