#!/usr/bin/env bash
# On a fresh machine ./package.sh installs only what tools/setup.sh names:
# every package debian/control needs for the build must be among them.
#   tests/package/builddeps.sh SOURCE
set -euo pipefail
source=$1
# shellcheck source=/dev/null
. "$source/tools/setup.sh"
installed=" $SORVANE_RUN_PACKAGES $SORVANE_PACKAGE_PACKAGES "
# The Build-Depends field with its continuation lines, one dependency a line.
needs=$(awk '/^Build-Depends:/ {on = 1; sub(/^Build-Depends:/, ""); print; next}
             on && /^[ \t]/ {print; next} {on = 0}' "$source/debian/control" | tr ',' '\n')
missing=""
while read -r need; do
    [ -n "$need" ] || continue
    found=no
    # Any one of the alternatives will do; version limits are the archive's.
    IFS='|' read -ra alternatives <<<"$need"
    for alternative in "${alternatives[@]}"; do
        name=$(awk '{print $1}' <<<"$alternative")
        [ "$name" = debhelper-compat ] && name=debhelper
        case "$installed" in *" $name "*) found=yes ;; esac
    done
    [ "$found" = yes ] || missing="$missing [$need]"
done <<<"$needs"
if [ -n "$missing" ]; then
    echo "tools/setup.sh installs none of:$missing" >&2
    exit 1
fi
echo "tools/setup.sh installs every build dependency of debian/control"
