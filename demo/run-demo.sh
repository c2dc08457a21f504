#!/usr/bin/env bash
# The demo: a channel opened on a pseudo-terminal, its status printed.
set -euo pipefail
build=${1:-build}
echo "Sondrik demo (simulator and client arrive with the protocol engine)"
