#!/usr/bin/env bash
# An encrypted post against a plain one, each a whole run of roomcast, on the
# real Synapse of `make synapse-test` (podman, its root file system cached in
# build/image-cache) with Element's client code keeping 4 devices awake: 2
# users with 5 devices in all. Prints the medians and their ratios. Skipped,
# with a line that says why, where podman or Node.js is missing.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if ! command -v podman >/dev/null || ! command -v node >/dev/null; then
  echo "bench/e2ee.sh: skipped (needs podman and Node.js, as make synapse-test does)"
  exit 0
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target synapse_test element_client -j "${JOBS:-8}" >/dev/null
ROOMCAST_BENCH=1 RUNS=${RUNS:-15} "./$build/tests/synapse_test" --gtest_filter=RealSynapse.BenchEncryptedAgainstPlainPost |
  grep -E '^\[bench\]|FAILED|Failure' || true
