# The simulated controller's late ticks and cycle lateness under motion: while it executes 1,000 joint moves issued
# through the robot handle (move_load), and while twenty moves whose paths take thousands of poses to judge are
# queued in one burst behind a motion (judge_burst). Measurement programs (one run, printed figures), not timed
# tests. Linked with the daemon's allocator, so that the controller thread's allocations cost what they cost in the
# daemon.
if(TARGET jsonrpc-server AND TARGET controller)
  foreach(program move_load judge_burst)
    add_executable(${program}_bench ${CMAKE_CURRENT_LIST_DIR}/${program}.cpp)
    target_link_libraries(${program}_bench PRIVATE jsonrpc-server controller config rc Threads::Threads project_options)
    target_compile_definitions(${program}_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    target_compile_options(${program}_bench PRIVATE -Wno-mismatched-new-delete)
    if(ORVIK_SANITIZE)
      target_compile_options(${program}_bench PRIVATE -fno-sanitize=all)
    endif()
    if(NOT ORVIK_SANITIZE AND NOT ORVIK_TSAN)
      target_link_libraries(${program}_bench PRIVATE PkgConfig::JEMALLOC)
    endif()
  endforeach()
endif()
