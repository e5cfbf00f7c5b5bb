#!/usr/bin/env bash
# The package built with AddressSanitizer and UndefinedBehaviorSanitizer,
# loaded into an ordinary R with the ASan runtime preloaded, runs the whole R
# test suite (the short hostile campaign included) and a longer hostile
# campaign. Ends with the number of sanitizer reports; fails on any report
# and on any test failure.
#
#   tools/sanitize-r.sh            (CALLS=N sets the campaign's length, 10000)
#
# The build uses a private copy of the sources in build/sanitize-r/, so its
# objects never mix with those of the ordinary build in src/.
set -u
cd "$(dirname "$0")/.."
R=${R:-R}
RSCRIPT=${RSCRIPT:-Rscript}
CALLS=${CALLS:-10000}
out=build/sanitize-r
rm -rf "$out"
mkdir -p "$out/lib" "$out/pkg"

cp -R DESCRIPTION NAMESPACE R src man "$out/pkg/"
[ -d inst ] && cp -R inst "$out/pkg/"
for f in configure cleanup; do [ -f "$f" ] && cp "$f" "$out/pkg/"; done
find "$out/pkg/src" \( -name '*.o' -o -name '*.so' -o -name '*.d' \) -delete
# one heap block per kernel request, so the tools see every matrix's bounds
cp tools/heap-alloc.cpp "$out/pkg/src/matrix/zk_alloc.cpp"

echo "=== Building with -fsanitize=address,undefined into $out/lib"
if ! R_MAKEVARS_USER="$PWD/tools/sanitize.Makevars" \
        "$R" CMD INSTALL --no-test-load --no-multiarch --library="$out/lib" "$out/pkg" \
        >"$out/install.log" 2>&1; then
    cat "$out/install.log"
    echo "*** the sanitizer build failed"
    exit 1
fi
grep -c -- '-fsanitize=address' "$out/install.log" | sed 's/^/compiler calls with the sanitizers: /'

asan_lib=$(gcc -print-file-name=libasan.so)
export LD_PRELOAD="$asan_lib"
# R itself is not instrumented and keeps memory to its exit on purpose: no
# leak report. Every report stops the process (halt_on_error, and
# -fno-sanitize-recover for UBSan) and is counted from the logs.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:print_stacktrace=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

status=0
echo "=== R test suite"
"$RSCRIPT" --vanilla tools/run-r-tests.R "$out/lib" tests/testthat "$out/counts" \
    >"$out/tests.log" 2>&1 || status=1
grep -E "^R tests:" "$out/tests.log"

echo "=== hostile campaign, $CALLS calls"
"$RSCRIPT" --vanilla tools/hostile-campaign.R --calls "$CALLS" --seed 1 --lib "$out/lib" \
    >"$out/campaign.log" 2>&1 || status=1
grep -v ' calls$' "$out/campaign.log" | tail -n 30

reports=$(cat "$out/tests.log" "$out/campaign.log" |
          grep -cE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer')
echo
echo "sanitizer reports: $reports"
[ "$reports" -eq 0 ] || status=1
exit $status
