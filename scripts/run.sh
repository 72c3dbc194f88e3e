#!/usr/bin/env bash
# Builds zeltoken and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target zeltoken
exec build/release/cli/zeltoken code
