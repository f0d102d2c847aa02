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
# What the package recommends is there to install in this release; where
# OpenSSL's legacy provider is a package of its own, it is recommended.
recommends=$(dpkg-deb -f "$dir"/sealgate_*.deb Recommends)
for name in $(printf '%s\n' "$recommends" | sed 's/([^)]*)//g; s/[,|]/\n/g'); do
    apt-cache show "$name" >/dev/null 2>&1 || {
        echo "smoke: the package recommends $name, which this release does not have" >&2
        exit 1
    }
done
if apt-cache show openssl-provider-legacy >/dev/null 2>&1; then
    case ", $recommends," in *", openssl-provider-legacy,"*) ;; *)
        echo "smoke: the package does not recommend openssl-provider-legacy: $recommends" >&2
        exit 1
        ;;
    esac
fi
echo "smoke: $(dpkg --print-architecture) $(. /etc/os-release && echo "$VERSION_CODENAME"):" \
    "installed, served, signed on the software token, verified by openssl"
