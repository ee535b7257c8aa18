# Trajectory generator: what judging a Cartesian path costs where a move is taken, beside the whole queueing.
if(TARGET vqz)
  orvik_bench(vqz_path_bench ${CMAKE_CURRENT_SOURCE_DIR}/vqz_path_bench.cpp LIBS vqz orvik::kdl Eigen3::Eigen)
  target_include_directories(vqz_path_bench PRIVATE ${PROJECT_SOURCE_DIR}/vqz/tests ${PROJECT_SOURCE_DIR}/vqz/src)
endif()
