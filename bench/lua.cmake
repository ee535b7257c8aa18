if(TARGET lua)
  # The message conversion through JSON text (a test helper) runs beside the direct one as the reference.
  orvik_bench(lua_convert_bench ${CMAKE_CURRENT_SOURCE_DIR}/lua_convert.cpp ${PROJECT_SOURCE_DIR}/lua/tests/json_detour.cpp
              LIBS lua)
  target_include_directories(lua_convert_bench PRIVATE ${PROJECT_SOURCE_DIR}/lua/src ${PROJECT_SOURCE_DIR}/lua/tests)
endif()

if(TARGET lua_runtime)
  # The endless-loop guard against the bare interpreter loop.
  orvik_bench(lua_guard_bench ${CMAKE_CURRENT_SOURCE_DIR}/lua_guard.cpp LIBS lua_runtime)
endif()
