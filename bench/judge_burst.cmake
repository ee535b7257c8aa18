# The simulated controller's late ticks and cycle lateness while twenty moves whose paths take thousands of poses to
# judge are queued in one burst during a motion: a measurement program (one run, printed figures), not a timed test.
if(TARGET jsonrpc-server AND TARGET controller)
  add_executable(judge_burst_bench ${CMAKE_CURRENT_LIST_DIR}/judge_burst.cpp)
  target_link_libraries(judge_burst_bench PRIVATE jsonrpc-server controller config rc Threads::Threads project_options)
  target_compile_definitions(judge_burst_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(judge_burst_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(judge_burst_bench PRIVATE -fno-sanitize=all)
  endif()
  if(NOT ORVIK_SANITIZE AND NOT ORVIK_TSAN)
    target_link_libraries(judge_burst_bench PRIVATE PkgConfig::JEMALLOC)
  endif()
endif()
