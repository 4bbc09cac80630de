#!/usr/bin/env bash
# Builds dist/sorvane_VERSION_ARCH.deb with Debian's own tooling, then checks
# it: lintian must report no error, and tests/package/contents.sh must pass.
#   ./package.sh [--no-install] [--out DIR]
# --no-install leaves the Debian packages as they are (the ctest run uses it).
# SORVANE_JOBS sets how many compilers run at once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)
out="$top/dist"
install=yes
while [ $# -gt 0 ]; do
    case "$1" in
    --no-install) install=no ;;
    --out) out=$(mkdir -p "$2" && cd "$2" && pwd); shift ;;
    *) echo "usage: $0 [--no-install] [--out DIR]" >&2; exit 2 ;;
    esac
    shift
done

if [ "$install" = yes ]; then
    . tools/setup.sh
    sorvane_install_packages package
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project=$(sed -n 's/^project(Sorvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$project" ]; then
    echo "debian/changelog says $version but CMakeLists.txt says $project: give both the same version" >&2
    exit 1
fi
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="sorvane_${version}_${arch}.deb"

# The build runs in a copy, so that neither the tree nor its parent folder
# gets dpkg-buildpackage's leftovers, and a local build/ is never read.
work=$(mktemp -d "${TMPDIR:-/tmp}/sorvane-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/sorvane-$version"
tar -C "$top" --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -C "$work/sorvane-$version" -xf -

(
    cd "$work/sorvane-$version"
    DEB_BUILD_OPTIONS="noddebs ${DEB_BUILD_OPTIONS:-}" \
        dpkg-buildpackage -b -us -uc -j"${SORVANE_JOBS:-auto}"
)
mkdir -p "$out"
mv "$work/$deb" "$out/$deb"
echo "built $out/$deb"

echo "lintian:"
lintian --fail-on error --display-info "$out/$deb"
echo "lintian: no error"

tests/package/contents.sh "$out/$deb"
