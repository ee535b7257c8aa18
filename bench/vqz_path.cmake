# Trajectory generator: what judging a Cartesian path costs the controller thread, the whole walk and the longest
# call between two cycles.
if(TARGET vqz)
  orvik_bench(vqz_path_bench ${CMAKE_CURRENT_SOURCE_DIR}/vqz_path_bench.cpp LIBS vqz yaml-cpp test_source_dir)
  target_include_directories(vqz_path_bench PRIVATE ${PROJECT_SOURCE_DIR}/vqz/tests)
endif()
