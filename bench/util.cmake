file(GLOB util_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/util_*.cpp)
if(util_bench_srcs)
  orvik_bench(util_bench ${util_bench_srcs} LIBS util)
  # The logger benchmark drives the line queue directly (no writer thread printing into the report).
  target_include_directories(util_bench PRIVATE ${PROJECT_SOURCE_DIR}/util/src)
endif()
