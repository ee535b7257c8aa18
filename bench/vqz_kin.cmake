# Motion library kinematics and dynamics beside the KDL solvers they stand next to.
file(GLOB vqz_kin_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vqz_kin*.cpp)
if(vqz_kin_bench_srcs AND TARGET vqz)
  orvik_bench(vqz_kin_bench ${vqz_kin_bench_srcs} LIBS vqz orvik::kdl Eigen3::Eigen yaml-cpp test_source_dir)
  target_include_directories(vqz_kin_bench PRIVATE ${PROJECT_SOURCE_DIR}/vqz/src ${PROJECT_SOURCE_DIR}/vqz/tests)
  # The shipped arm files are read from the source tree (test_source_dir).
endif()
