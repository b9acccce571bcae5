#!/usr/bin/env bash
# Runs the recorder benchmarks inside the device sandbox (--short: the bounded CI run).
#   bench/streamtap/run.sh [BUILD_DIR] [benchmark options...]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
shift || true
exec "$ROOT/tools/sandbox/sandbox" --build "$BUILD" --timeout 300 -- \
  "$BUILD/bench/streamtap/streamtap_bench" "$@"
