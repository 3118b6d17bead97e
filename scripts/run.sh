#!/bin/sh
# Builds the application and starts it.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
exec "$BUILD_DIR/bin/fisheye-unwrap" "$@"
