#!/usr/bin/env bash
# Installs what is missing, builds, and runs the velko command (default: velko status).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
scripts/build build
[ $# -eq 0 ] && set -- status
exec build/velko "$@"
