#!/bin/sh
# Builds the application and starts it.
set -eu
cd "$(dirname "$0")/.."
./scripts/build.sh
BUILD_DIR=${BUILD_DIR:-build}
if [ -x "$BUILD_DIR/bin/fisheye-unwrap" ]; then
    exec "$BUILD_DIR/bin/fisheye-unwrap" "$@"
fi
echo "The window is not built yet; the libraries and tests are." >&2
