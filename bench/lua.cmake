if(TARGET lua)
  orvik_bench(lua_convert_bench ${CMAKE_CURRENT_SOURCE_DIR}/lua_convert.cpp LIBS lua)
endif()
