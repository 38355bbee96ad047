#!/usr/bin/env bash
# Runs the back end's tests under a sanitizer, in a build folder of its own (GCC's sanitizers).
#
#   scripts/sanitizers.sh asan [ctest args...]   AddressSanitizer + UndefinedBehaviorSanitizer (LeakSanitizer on):
#       every GoogleTest program: the core and app unit tests, the integration tests (consumers, supervisor,
#       start-up, QUIC stream against the local alert server, itself built with the same sanitizers) and the
#       alert server's own tests.
#   scripts/sanitizers.sh tsan [ctest args...]   ThreadSanitizer: the tests whose code runs on more than one
#       thread: the integration tests (supervisor, stream, news and pattern consumers, start-up, QUIC stream),
#       the alert cache and its writer, the command registry, the HTTP queries, the QUIC and WebSocket
#       consumers, the async helpers and the logging.
#
# Neither runs the page or end-to-end tests: they drive Chromium and WebKitGTK, whose own processes are not
# built with a sanitizer, and the program's share there (the shell on the GTK main loop) is covered by the
# back-end tests above. Build folder: SANITIZER_BUILD, default build-<mode> beside build/.
set -euo pipefail
mode="${1:?usage: scripts/sanitizers.sh asan|tsan [ctest args...]}"; shift
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${SANITIZER_BUILD:-$root/build-$mode}"
supp="$root/scripts/sanitizers"

core_tests=(); app_tests=(); it_tests=()
for f in "$root"/alert-monitor-core/tests/test_*.cpp; do core_tests+=("core_$(basename "$f" .cpp)"); done
for f in "$root"/alert-monitor-gui/tests/test_*.cpp; do app_tests+=("app_$(basename "$f" .cpp)"); done
for f in "$root"/tests/integration/test_*.cpp; do it_tests+=("it_$(basename "$f" .cpp)"); done

case "$mode" in
  asan)
    flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
    targets=("${core_tests[@]}" "${app_tests[@]}" "${it_tests[@]}" alert_server_smoke_test alert_server_market_test)
    # Full stacks for allocations: GLib is built without frame pointers, so the fast unwinder stops in g_malloc
    # and a suppression could never see the frames that name a dependency's leak.
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:fast_unwind_on_malloc=0"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    ;;
  tsan)
    flags="-fsanitize=thread"
    targets=("${it_tests[@]}" app_test_alert_store app_test_command_registry app_test_queries
             core_test_quic_consumer core_test_ws_connection core_test_async core_test_logging)
    export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1:print_suppressions=0"
    ;;
  *) echo "unknown sanitizer '$mode' (asan or tsan)" >&2; exit 2 ;;
esac
# GLib must not keep its slice allocator's caches away from the sanitizer.
export G_SLICE=always-malloc G_DEBUG=gc-friendly

start=$(date +%s)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_BUILD_BENCH=OFF -DQUORVANE_TEST_BUILD=OFF -DQUORVANE_USE_MIMALLOC=OFF \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 $flags" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 $flags" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags" >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" alert-server
built=$(date +%s)
cd "$build"
# Only the programs built above are run; the rest of the suite shows up as *_NOT_BUILT placeholders.
status=0
ctest --output-on-failure -j"$(nproc)" --timeout 900 \
  -E '_NOT_BUILT$|^page_|^e2e_|^fuzz_|^configure_without|^install_tree' "$@" || status=$?
echo "sanitizers: $mode: build $((built - start)) s, tests $(($(date +%s) - built)) s"
exit $status
