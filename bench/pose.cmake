if(TARGET proto)
  orvik_bench(pose_bench ${CMAKE_CURRENT_SOURCE_DIR}/pose_bench.cpp LIBS proto Eigen3::Eigen)
endif()
