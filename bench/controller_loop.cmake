# The real arm's 1 ms bus loop: the work of one tick on the simulated master, with p50/p99 per tick.
if(TARGET controller)
  orvik_bench(controller_loop_bench ${CMAKE_CURRENT_LIST_DIR}/controller_loop.cpp LIBS controller controller_testing)
endif()
