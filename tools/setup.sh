# Sourced by run.sh and test.sh: installs the Debian packages that are missing, then builds.

SORVANE_RUN_PACKAGES="build-essential cmake ninja-build pkg-config qt6-base-dev qt6-image-formats-plugins libjpeg62-turbo-dev libheif-dev libde265-dev libdav1d-dev libraw-dev libspng-dev libisal-dev libtiff-dev fonts-liberation2 libseccomp-dev libfontconfig-dev"
SORVANE_PACKAGE_PACKAGES="debhelper dpkg-dev fakeroot lintian desktop-file-utils appstream librsvg2-bin man-db"
SORVANE_TEST_PACKAGES="libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth openbox xdotool libx11-dev libxtst-dev wmctrl x11-utils x11-xserver-utils imagemagick libheif-examples strace g++-mingw-w64-x86-64 exfat-fuse exfatprogs fusefat ntfs-3g dosfstools e2fsprogs weston xwayland qt6-wayland rawtran-doc feh btrfs-progs xfsprogs"

# sorvane_install_packages [test] [package]: the run set, plus the named sets.
sorvane_install_packages() {
    local wanted="$SORVANE_RUN_PACKAGES" set
    for set in "$@"; do
        case "$set" in
        test) wanted="$wanted $SORVANE_TEST_PACKAGES" ;;
        package) wanted="$wanted $SORVANE_PACKAGE_PACKAGES" ;;
        esac
    done
    local missing=""
    for pkg in $wanted; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing="$missing $pkg"
    done
    [ -z "$missing" ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing:$missing"
    # Another apt-get (unattended upgrades, a second checkout) may hold the lock: wait for it.
    local lock="-o DPkg::Lock::Timeout=300"
    if ! apt-cache show qt6-base-dev >/dev/null 2>&1; then
        # shellcheck disable=SC2086
        $sudo apt-get $lock update -q
    fi
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get $lock install -y -q --no-install-recommends $missing
}

sorvane_build() {
    local tests="${1:-ON}"
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSORVANE_BUILD_TESTS="$tests" -DSORVANE_BUILD_BENCH="$tests"
    cmake --build build --parallel
}
