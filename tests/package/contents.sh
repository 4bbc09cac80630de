#!/usr/bin/env bash
# Checks a built sorvane .deb: what it installs, what it depends on, and that
# its desktop entry, AppStream metadata and manual page pass their validators
# (each when that validator is installed).
#   tests/package/contents.sh dist/sorvane_VERSION_ARCH.deb
set -euo pipefail
deb=$(realpath "$1")
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/sorvane-contents.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
[ "$(dpkg-deb -f "$deb" Package)" = sorvane ] || fail "the package is not named sorvane"
[ "$(basename "$deb")" = "sorvane_${version}_${arch}.deb" ] || fail "$(basename "$deb") is not named sorvane_${version}_${arch}.deb"

# --- what it depends on --------------------------------------------------------
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
case "$depends" in *'${'*) fail "Depends holds an unsubstituted variable: $depends" ;; esac
case "$depends" in *-dev\ *|*-dev,*|*-dev) fail "Depends names a development package: $depends" ;; esac
# Names a package of Depends, as a whole name.
depends_on() { tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$1"; }
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libjpeg62-turbo libheif1 libraw20 fonts-liberation2; do
    depends_on "$lib" || fail "Depends lacks $lib"
done

# --- what it installs ----------------------------------------------------------
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$tmp/list"
want=(/usr/bin/sorvane
    /usr/libexec/sorvane/sorvane-decoder
    /usr/share/applications/sorvane.desktop
    /usr/share/metainfo/example.sorvane.Sorvane.metainfo.xml
    /usr/share/man/man1/sorvane.1.gz
    /usr/share/doc/sorvane/copyright
    /usr/share/doc/sorvane/changelog.gz
    /usr/share/icons/hicolor/scalable/apps/sorvane.svg)
sizes="16 22 24 32 48 64 128 256 512"
for size in $sizes; do want+=("/usr/share/icons/hicolor/${size}x${size}/apps/sorvane.png"); done
for path in "${want[@]}"; do
    grep -qxF "$path" "$tmp/list" || fail "$path is not in the package"
done
# Nothing but the program and its data: no tests, no benchmark, nothing outside /usr.
if grep -Ev '^/$|^/usr(/|$)' "$tmp/list"; then fail "the files above lie outside /usr"; fi
if grep -E '_tests$|sorvane_bench|/usr/local|/lib.*\.a$' "$tmp/list"; then fail "the package holds the build's tests or libraries above"; fi

dpkg-deb -x "$deb" "$tmp/root"
root="$tmp/root"

# --- the program ---------------------------------------------------------------
for program in bin/sorvane libexec/sorvane/sorvane-decoder; do
    bin="$root/usr/$program"
    if [ -x "$bin" ] && head -c 4 "$bin" | grep -q 'ELF'; then ok "/usr/$program is an executable ELF file"; else fail "/usr/$program is not an executable program"; fi
done
# Every library the program and its decoder load comes from a package that Depends names.
if command -v objdump >/dev/null; then
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    before=$failures
    for soname in $(objdump -p "$root/usr/bin/sorvane" "$root/usr/libexec/sorvane/sorvane-decoder" | awk '$1 == "NEEDED" {print $2}' | sort -u); do
        owner=$(dpkg -S "*/$multiarch/$soname" 2>/dev/null | head -1 | cut -d: -f1) || true
        [ -n "$owner" ] || { echo "note: no installed package holds $soname"; continue; }
        depends_on "$owner" || fail "$soname comes from $owner, which Depends does not name"
    done
    [ "$failures" -ne "$before" ] || ok "every library the program loads comes from a package Depends names"
fi

# --- the icons -----------------------------------------------------------------
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8}'; }
for size in $sizes; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/sorvane.png"
    [ -f "$png" ] || continue
    [ "$(png_size "$png")" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $(png_size "$png")"
done

# --- the desktop entry ---------------------------------------------------------
desktop="$root/usr/share/applications/sorvane.desktop"
if [ -f "$desktop" ]; then
    exec_line=$(sed -n 's/^Exec=//p' "$desktop")
    [ "${exec_line%% *}" = sorvane ] || fail "the desktop entry starts '${exec_line%% *}', not sorvane"
    [ "$(sed -n 's/^Icon=//p' "$desktop")" = sorvane ] || fail "the desktop entry's icon is not the shipped sorvane icon"
    if command -v desktop-file-validate >/dev/null; then
        if desktop-file-validate "$desktop"; then ok "desktop-file-validate accepts the desktop entry"; else fail "desktop-file-validate rejects the desktop entry"; fi
    else
        echo "skipped: desktop-file-validate is missing (Debian package desktop-file-utils)"
    fi
fi

# --- the AppStream metadata ----------------------------------------------------
metainfo="$root/usr/share/metainfo/example.sorvane.Sorvane.metainfo.xml"
if [ -f "$metainfo" ]; then
    grep -q '<launchable type="desktop-id">sorvane.desktop</launchable>' "$metainfo" || fail "the metainfo does not launch sorvane.desktop"
    grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"
    grep -Eq '<image[^>]*>https://[^<]+\.png</image>' "$metainfo" || fail "the metainfo has no screenshot"
    if command -v appstreamcli >/dev/null; then
        if appstreamcli validate --no-net "$metainfo"; then ok "appstreamcli validate accepts the metainfo"; else fail "appstreamcli validate rejects the metainfo"; fi
    else
        echo "skipped: appstreamcli is missing (Debian package appstream)"
    fi
fi

# --- the manual page -----------------------------------------------------------
manpage="$root/usr/share/man/man1/sorvane.1.gz"
if [ -f "$manpage" ]; then
    zcat "$manpage" >"$tmp/sorvane.1"
    for text in '^\.SH KEYS' '^\.SH FILES' 'Ostrelle/Ostrelle.conf' 'XDG_CONFIG_HOME' '\\-\\-version' '\\-\\-help' 'Page Down' 'Ctrl+Z'; do
        grep -q -- "$text" "$tmp/sorvane.1" || fail "the manual page lacks $text"
    done
    if command -v man >/dev/null; then
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$manpage" 2>&1 >/dev/null) || fail "man cannot render the manual page"
        [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
    fi
fi

# --- the copyright -------------------------------------------------------------
copyright="$root/usr/share/doc/sorvane/copyright"
if [ -f "$copyright" ]; then
    head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "the copyright file is not in the machine-readable format"
    grep -q '^Files: \*' "$copyright" || fail "the copyright file has no Files: * paragraph"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed on $deb" >&2
    exit 1
fi
echo "the package's contents are as they should be: $deb"
