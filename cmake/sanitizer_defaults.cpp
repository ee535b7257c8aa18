// The sanitizers' options of the test executables and the daemon in the sanitised builds, compiled in: each
// runtime asks for them when it starts, before it reads its environment variable (ASAN_OPTIONS, UBSAN_OPTIONS,
// TSAN_OPTIONS), whose flags still win one by one. So every test case and every daemon an end-to-end case starts
// runs with them, however it was started. Linked as an object library (`sanitizer_defaults`, cmake/modules.cmake),
// so that the definitions are part of every link.

extern "C" {

#if defined(ORVIK_ADDRESS_UNDEFINED_SANITIZERS)
// Leaks are reported when a test process ends; a report ends the process with a failure status (no core dump).
const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
// A report of undefined behaviour comes with the stack that led to it (every such report ends the process:
// the code is built with -fno-sanitize-recover=undefined).
const char* __ubsan_default_options() { return "print_stacktrace=1"; }
#endif

#if defined(ORVIK_THREAD_SANITIZER)
// Every race of a case is reported (not only the first), with both stacks of a lock-order inversion, and the
// reports that cmake/tsan.supp explains are skipped.
const char* __tsan_default_options() {
  return "halt_on_error=0:second_deadlock_stack=1:suppressions=" ORVIK_TSAN_SUPPRESSIONS;
}
#endif

}  // extern "C"
