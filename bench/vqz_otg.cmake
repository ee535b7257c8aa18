# The jerk-limited trajectory generator: planning and sampling times.
if(TARGET vqz)
  orvik_bench(vqz_otg_bench ${CMAKE_CURRENT_LIST_DIR}/vqz_otg_bench.cpp LIBS vqz)
endif()
