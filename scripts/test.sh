#!/bin/sh
# Builds everything and runs every test. Window tests run without a display
# (offscreen), the end-to-end test under its own virtual X server.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel "$(nproc)" --timeout 900
