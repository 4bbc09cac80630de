#!/usr/bin/env bash
# Sets up what is missing, builds, and starts Sorvane.
set -euo pipefail
cd "$(dirname "$0")"
. tools/setup.sh
sorvane_install_packages run
sorvane_build OFF
exec ./build/sorvane "$@"
