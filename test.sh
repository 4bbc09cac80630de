#!/usr/bin/env bash
# Sets up what is missing, builds, and runs every test. The end-to-end tests
# start their own virtual X server with a window manager.
set -euo pipefail
cd "$(dirname "$0")"
. tools/setup.sh
sorvane_install_packages test
sorvane_build ON
cd build
# The package build (label "package") is left to ./package.sh and ctest -L package.
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -LE package
