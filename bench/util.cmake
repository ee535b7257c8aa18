file(GLOB util_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/util_*.cpp)
if(util_bench_srcs)
  orvik_bench(util_bench ${util_bench_srcs} LIBS util)
endif()
