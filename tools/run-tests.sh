#!/usr/bin/env bash
# The test command (make test): installs what is missing, builds and installs
# the package into lib/, runs the R tests through the installed package and
# the C++ unit tests, and ends with the line "N passed, N failed".
# A step that cannot run (dependencies, build) counts as one failure.
set -u
cd "$(dirname "$0")/.."

MAKE=${MAKE:-make}
passed=0
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

summary() {
    echo
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

add_counts() { # file with "passed failed"
    local p f
    if read -r p f <"$1" 2>/dev/null && [ -n "${p:-}" ] && [ -n "${f:-}" ]; then
        passed=$((passed + p))
        failed=$((failed + f))
        return 0
    fi
    return 1
}

if ! tools/install-deps.sh; then
    echo "*** installing the dependencies failed"
    failed=$((failed + 1))
    summary
fi

echo "=== Building and installing the package into lib/"
if $MAKE --no-print-directory install >"$work/install.log" 2>&1; then
    tail -n 3 "$work/install.log"
    echo
    echo "=== R tests"
    Rscript --vanilla tools/run-r-tests.R lib tests/testthat "$work/r-counts"
    if ! add_counts "$work/r-counts"; then
        echo "*** the R test runner gave no counts"
        failed=$((failed + 1))
    fi
else
    cat "$work/install.log"
    echo "*** building or installing the package failed; R tests not run"
    failed=$((failed + 1))
fi

echo
echo "=== C++ unit tests"
if $MAKE --no-print-directory -s cpp-tests; then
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
    echo "*** building the C++ unit tests failed"
    failed=$((failed + 1))
fi

summary
