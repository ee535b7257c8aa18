// Preloaded into the daemon by the end-to-end case sanitizer_defaults: one signed overflow as the process starts.
// The undefined-behaviour sanitizer reads its options only when it first reports, so this report shows the options
// in effect in the daemon. Built to go on after the report, so the daemon then runs as asked.
#include <climits>

namespace {

volatile int largest = INT_MAX;

[[gnu::constructor]] void overflow_once() {
  const int v = largest;
  largest = v + 1;
}

}  // namespace
