# The simulated controller's late ticks and cycle lateness while it executes 1,000 joint moves issued through the
# robot handle: a measurement program (one run, printed figures), not a timed test. Linked with the daemon's
# allocator, so that the controller thread's allocations cost what they cost in the daemon.
if(TARGET jsonrpc-server AND TARGET controller)
  add_executable(move_load_bench ${CMAKE_CURRENT_LIST_DIR}/move_load.cpp)
  target_link_libraries(move_load_bench PRIVATE jsonrpc-server controller config rc Threads::Threads project_options)
  target_compile_definitions(move_load_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(move_load_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(move_load_bench PRIVATE -fno-sanitize=all)
  endif()
  if(NOT ORVIK_SANITIZE AND NOT ORVIK_TSAN)
    target_link_libraries(move_load_bench PRIVATE PkgConfig::JEMALLOC)
  endif()
endif()
