#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test. The end-to-end tests
# start their own virtual X server with a window manager.
set -euo pipefail
cd "$(dirname "$0")"
. tools/setup.sh
sorvane_install_packages test
sorvane_build ON
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
