# JSON-RPC round trips while Lua program-server clients grow large unfinished programs by two bytes at a time,
# with the framer on its own thread or in place on the workers: a measurement program (one run, printed
# figures), not a timed test.
if(TARGET jsonrpc-server AND TARGET lua_runtime)
  add_executable(lua_framer_load_bench ${CMAKE_CURRENT_LIST_DIR}/lua_framer_load.cpp)
  target_link_libraries(lua_framer_load_bench PRIVATE jsonrpc-server lua_runtime Threads::Threads project_options)
  target_compile_options(lua_framer_load_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(lua_framer_load_bench PRIVATE -fno-sanitize=all)
  endif()
endif()
