# Sourced before running the tests of the sanitizer build (CALVENMOOR_ASAN=ON), e.g.
#   source tests/sanitizers/options.sh && cd build-asan && ctest
# The first fault ends the process with a report. Undefined behaviour is fatal already (the
# build compiles it with -fno-sanitize-recover). Leaks are checked at exit, except those
# inside the third-party libraries named in lsan.supp, and recorded with whole stacks (the
# libraries are built without frame pointers), so that a report shows who made the leak.
sanitizers_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$sanitizers_dir/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0
unset sanitizers_dir
