# The controller's cycle on the simulated arm and the status snapshot hand-off to a reader thread.
if(TARGET controller)
  orvik_bench(controller_bench ${CMAKE_CURRENT_LIST_DIR}/controller_bench.cpp LIBS controller)
  target_compile_definitions(controller_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
