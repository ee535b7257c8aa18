# Trajectory generator: per-cycle cost of each kind of move, and the start of a singularity-robust line.
file(GLOB vqz_tg_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/vqz_tg*.cpp)
if(vqz_tg_bench_srcs AND TARGET vqz)
  orvik_bench(vqz_tg_bench ${vqz_tg_bench_srcs} LIBS vqz)
  target_include_directories(vqz_tg_bench PRIVATE ${PROJECT_SOURCE_DIR}/vqz/tests)
endif()
