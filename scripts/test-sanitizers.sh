#!/bin/sh
# The test suite again under the sanitizers, then the fuzzers for a bounded time:
#  1. every test built with AddressSanitizer (LeakSanitizer on) and
#     UndefinedBehaviorSanitizer, in build-asan;
#  2. the services, pipeline and bad-input tests with ThreadSanitizer, in build-tsan
#     (Qt is not built for ThreadSanitizer, so the window tests stay out);
#  3. the unwrap's libFuzzer target (clang, build-fuzz) and the mutation test
#     of the metadata module, FUZZ_SECONDS each (default 60), side by side.
# AddressSanitizer (leaks too) and ThreadSanitizer reports go to files under
# each build's sanitizer-logs/, printed at the end, since some tests capture
# their standard error; UndefinedBehaviorSanitizer stops the program with its
# report on standard error. Any report, like any failed test, fails the run.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

ROOT=$(pwd)
JOBS=$(nproc)
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
export QT_QPA_PLATFORM=offscreen
# Reports name functions and lines, for the gcc and the clang runtimes alike.
if [ -x /usr/bin/llvm-symbolizer-14 ]; then
    export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi

# Prints every sanitizer report left in $1 and fails when there is one.
check_logs() {
    if [ -n "$(ls -A "$1" 2>/dev/null)" ]; then
        for log in "$1"/*; do
            echo "=== $log"
            cat "$log"
        done
        echo "test-sanitizers: sanitizer reports in $1" >&2
        return 1
    fi
}

# Runs ctest in build dir $1 with the remaining arguments; reports are checked
# even when a test failed, since they say why.
run_ctest() {
    dir=$1
    shift
    status=0
    ctest --test-dir "$dir" --output-on-failure --parallel "$JOBS" --timeout 900 "$@" || status=$?
    check_logs "$dir/sanitizer-logs" || status=1
    return $status
}

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: the whole suite"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFISHEYE_SANITIZE=address,undefined \
    -DFISHEYE_BUILD_BENCH=OFF
cmake --build build-asan --parallel "$JOBS"
rm -rf build-asan/sanitizer-logs && mkdir -p build-asan/sanitizer-logs
asan_options="detect_leaks=1:check_initialization_order=1:detect_stack_use_after_return=1"
# The Python tests run Debian's interpreter, which has no sanitizer in it.
ASAN_OPTIONS="$asan_options:log_path=$ROOT/build-asan/sanitizer-logs/asan" \
LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1" \
    run_ctest build-asan -E '^MetadataUtilsPython$'

echo "== ThreadSanitizer: the services, pipeline and bad-input tests"
# Qt is not built for ThreadSanitizer: only these folders' tests are built and run.
TSAN_TEST_DIRS="tests/services tests/pipeline tests/robustness"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFISHEYE_SANITIZE=thread -DFISHEYE_BUILD_BENCH=OFF
for dir in $TSAN_TEST_DIRS; do
    cmake --build "build-tsan/$dir" --parallel "$JOBS"
done
rm -rf build-tsan/sanitizer-logs && mkdir -p build-tsan/sanitizer-logs
tsan_options="second_deadlock_stack=1:suppressions=$ROOT/tests/sanitizers/tsan.supp"
tsan_status=0
for dir in $TSAN_TEST_DIRS; do
    TSAN_OPTIONS="$tsan_options:log_path=$ROOT/build-tsan/sanitizer-logs/tsan" \
        ctest --test-dir "build-tsan/$dir" --output-on-failure --parallel "$JOBS" --timeout 900 \
        || tsan_status=1
done
check_logs build-tsan/sanitizer-logs || tsan_status=1
[ "$tsan_status" -eq 0 ]

echo "== Fuzzing, ${FUZZ_SECONDS} s each"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFISHEYE_SANITIZE=address,undefined -DFISHEYE_BUILD_FUZZERS=ON -DFISHEYE_BUILD_BENCH=OFF
cmake --build build-fuzz --parallel "$JOBS" --target fisheye_unwrap_fuzzer
mkdir -p build-fuzz/corpus/fisheye_unwrap build-fuzz/artifacts
# The corpus grows in the build tree; the committed seeds and regressions start it.
starts=fuzz/seeds/fisheye_unwrap
if [ -d fuzz/regressions/fisheye_unwrap ]; then
    starts="$starts fuzz/regressions/fisheye_unwrap"
fi
# shellcheck disable=SC2086
./build-fuzz/bin/fisheye_unwrap_fuzzer -max_total_time="$FUZZ_SECONDS" -timeout=20 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ build-fuzz/corpus/fisheye_unwrap $starts \
    > build-fuzz/fisheye_unwrap_fuzzer.log 2>&1 &
unwrap_fuzzer=$!
# A new seed each run, printed so that a failing case can be rebuilt.
seed=$(date +%s)
mutation_status=0
env PYTHONPATH="$ROOT/resources/Framework" PYTHONDONTWRITEBYTECODE=1 FFMPEG="$(command -v ffmpeg)" \
    METADATA_MUTATION_SECONDS="$FUZZ_SECONDS" METADATA_MUTATION_SEED="$seed" \
    /usr/bin/python3.11 -m unittest discover -s tests/python -p test_metadata_mutation.py -v \
    || mutation_status=$?
unwrap_status=0
wait "$unwrap_fuzzer" || unwrap_status=$?
tail -n 12 build-fuzz/fisheye_unwrap_fuzzer.log
if [ "$unwrap_status" -ne 0 ]; then
    cat build-fuzz/fisheye_unwrap_fuzzer.log >&2
    echo "test-sanitizers: the unwrap fuzzer found a failing input, saved in build-fuzz/artifacts;" \
         "once it is fixed, commit the input under fuzz/regressions/fisheye_unwrap" >&2
    exit 1
fi
if [ "$mutation_status" -ne 0 ]; then
    echo "test-sanitizers: the mutation test of metadata_utils failed (seed $seed)" >&2
    exit 1
fi
echo "test-sanitizers: all sanitizer runs clean, fuzzing found nothing"
