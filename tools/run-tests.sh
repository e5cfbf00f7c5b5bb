#!/usr/bin/env bash
# The test command (make test): installs what is missing, builds and installs
# the package into lib/, runs the R tests through the installed package and
# the C++ unit tests, prints its wall time and ends with the line
# "N passed, N failed".
#
#   tools/run-tests.sh        everything (make test)
#   tools/run-tests.sh r      the R tests alone (make test-r)
#
# The R tests run at the level GEE_TEST_LEVEL gives: unset or "default",
# every behaviour on small fixtures; "long" (make test-long, CI), the large
# fixtures and cross-checks too.
#
# A step that cannot run (dependencies, build) counts as one failure. The
# build logs are kept in build/logs/ and shown when a build fails. Tests that
# skip (those of the long level at the default level; a comparison with an
# optional package that is not installed) are reported on their own lines
# and counted neither way.
set -u
cd "$(dirname "$0")/.."
start=$SECONDS

mode=${1:-all}
case "$mode" in
    all|r) ;;
    *) echo "usage: tools/run-tests.sh [all|r]" >&2; exit 2 ;;
esac
level=${GEE_TEST_LEVEL:-default}
case "$level" in
    default|long) ;;
    *) echo "GEE_TEST_LEVEL must be \"default\" or \"long\", not \"$level\"" >&2; exit 2 ;;
esac

MAKE=${MAKE:-make}
passed=0
failed=0
skipped=0
long_skipped=0
logs=build/logs
mkdir -p "$logs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

summary() {
    echo
    if [ "$long_skipped" -gt 0 ]; then
        echo "$long_skipped skipped: long test level only (GEE_TEST_LEVEL=long, or make test-long, runs them; counted neither way)"
    fi
    if [ "$skipped" -gt 0 ]; then
        echo "$skipped skipped: an optional package or facility missing here (counted neither way)"
    fi
    echo "Tests at the $level level took $((SECONDS - start)) s"
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

add_counts() { # file with "passed failed [skipped [long-level skipped]]"
    local p f s l
    if read -r p f s l <"$1" 2>/dev/null && [ -n "${p:-}" ] && [ -n "${f:-}" ]; then
        passed=$((passed + p))
        failed=$((failed + f))
        skipped=$((skipped + ${s:-0}))
        long_skipped=$((long_skipped + ${l:-0}))
        return 0
    fi
    return 1
}

if ! tools/install-deps.sh; then
    echo "*** installing the dependencies failed"
    failed=$((failed + 1))
    summary
fi

# The C++ unit tests compile while the R tests run: those run in one R
# process, and the compiler takes the other core.
cpp_build_status="$work/cpp-build.status"
if [ "$mode" = all ]; then
    ( $MAKE --no-print-directory cpp-tests >"$logs/cpp-build.log" 2>&1
      echo $? >"$cpp_build_status" ) &
    cpp_build_pid=$!
fi

echo "=== Building and installing the package into lib/ (log: $logs/install.log)"
if $MAKE --no-print-directory install >"$logs/install.log" 2>&1; then
    tail -n 1 "$logs/install.log"
    echo
    echo "=== R tests (level: $level)"
    Rscript --vanilla tools/run-r-tests.R lib tests/testthat "$work/r-counts"
    if ! add_counts "$work/r-counts"; then
        echo "*** the R test runner gave no counts"
        failed=$((failed + 1))
    fi
else
    cat "$logs/install.log"
    echo "*** building or installing the package failed; R tests not run"
    failed=$((failed + 1))
fi

if [ "$mode" = r ]; then
    summary
fi

echo
echo "=== C++ unit tests: the kernel, LINPACK, the engine and the tests, compiled during the R tests (log: $logs/cpp-build.log)"
wait "$cpp_build_pid"
if [ "$(cat "$cpp_build_status" 2>/dev/null)" = 0 ]; then
    echo "=== C++ unit tests: running"
    R_HOME=$(R RHOME) timeout 1200 tests/cpp/build/gee-cpp-tests --gtest_brief=1 2>&1 |
        tee "$work/cpp.log"
    status=${PIPESTATUS[0]}
    total=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$work/cpp.log")
    ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$work/cpp.log")
    if [ -n "$total" ] && [ -n "$ok" ]; then
        passed=$((passed + ok))
        failed=$((failed + total - ok))
        if [ "$status" -ne 0 ] && [ "$total" -eq "$ok" ]; then
            echo "*** the C++ test executable exited with status $status"
            failed=$((failed + 1))
        fi
    else
        echo "*** the C++ test executable stopped early (status $status)"
        failed=$((failed + 1))
    fi
else
    cat "$logs/cpp-build.log"
    echo "*** building the C++ unit tests failed"
    failed=$((failed + 1))
fi

summary
