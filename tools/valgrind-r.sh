#!/usr/bin/env bash
# The R test suite (the short hostile campaign included) run under valgrind's
# memcheck, with the package built as usual from a private copy of the
# sources in build/valgrind-r/. Ends with valgrind's error count; fails on
# any memcheck error and on any test failure.
#
#   tools/valgrind-r.sh             the whole suite
#   FILTER=regex tools/valgrind-r.sh   only the test files whose names match
#   CALLS=N tools/valgrind-r.sh     also a hostile campaign of N calls
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
FILTER=${FILTER:-}
CALLS=${CALLS:-0}
if ! command -v valgrind >/dev/null 2>&1; then
    echo "*** valgrind is not installed (apt-get install valgrind)"
    exit 1
fi
out=build/valgrind-r
rm -rf "$out"
mkdir -p "$out/lib" "$out/pkg" "$out/tests"

cp -R DESCRIPTION NAMESPACE R src man "$out/pkg/"
[ -d inst ] && cp -R inst "$out/pkg/"
for f in configure cleanup; do [ -f "$f" ] && cp "$f" "$out/pkg/"; done
find "$out/pkg/src" \( -name '*.o' -o -name '*.so' -o -name '*.d' \) -delete
# one heap block per kernel request, so the tools see every matrix's bounds
cp tools/heap-alloc.cpp "$out/pkg/src/matrix/zk_alloc.cpp"

# The test folder, or the matching part of it (helpers and fixtures always).
cp -R tests/testthat/. "$out/tests/"
if [ -n "$FILTER" ]; then
    for f in "$out"/tests/test*.R; do
        basename "$f" | grep -Eq "$FILTER" || rm -f "$f"
    done
fi

echo "=== Building into $out/lib"
if ! "$R" CMD INSTALL --no-multiarch --library="$out/lib" "$out/pkg" >"$out/install.log" 2>&1; then
    cat "$out/install.log"
    echo "*** the build failed"
    exit 1
fi

# Memory R keeps until it exits is not an error here: no leak check.
VALGRIND="valgrind --tool=memcheck --error-exitcode=42 --leak-check=no --num-callers=30"
status=0
echo "=== R test suite under memcheck: $(ls "$out"/tests/test*.R | wc -l) test files"
"$R" -d "$VALGRIND" --vanilla --no-echo -f tools/run-r-tests.R \
    --args "$out/lib" "$out/tests" "$out/counts" >"$out/tests.log" 2>&1 || status=1
grep -E '^R tests:|ERROR SUMMARY' "$out/tests.log"
logs="$out/tests.log"

if [ "$CALLS" -gt 0 ]; then
    echo "=== hostile campaign under memcheck, $CALLS calls"
    "$R" -d "$VALGRIND" --vanilla --no-echo -f tools/hostile-campaign.R \
        --args --calls "$CALLS" --seed 1 --lib "$out/lib" --time-limit 20 \
        >"$out/campaign.log" 2>&1 || status=1
    grep -E '^  (calls|returned|stopped|interrupted)|ERROR SUMMARY' "$out/campaign.log"
    logs="$logs $out/campaign.log"
fi

errors=$(cat $logs | sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' |
         awk '{ s += $1 } END { print s + 0 }')
summaries=$(cat $logs | grep -c 'ERROR SUMMARY')
echo
echo "memcheck errors: $errors (in $summaries valgrind runs)"
[ "$summaries" -gt 0 ] || status=1
[ "$errors" -eq 0 ] || status=1
exit $status
