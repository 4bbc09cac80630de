#!/usr/bin/env bash
# Builds the package as ./package.sh does, into OUT, and checks it there.
# Skipped (77) where Debian's packaging tools or the build's packages are missing.
#   tests/package/build.sh SOURCE OUT
set -euo pipefail
source=$1 out=$2
for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (sorvane_install_packages package, from tools/setup.sh)"; exit 77; }
done
if ! unmet=$(cd "$source" && dpkg-checkbuilddeps 2>&1); then
    echo "skipped: $unmet"
    exit 77
fi
rm -rf "$out"
SORVANE_JOBS=${SORVANE_JOBS:-8} "$source/package.sh" --no-install --out "$out"
