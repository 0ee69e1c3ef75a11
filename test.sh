#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
scripts/build build
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300 "$@"
