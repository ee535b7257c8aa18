# The JSON-RPC server's resident memory under a WebSocket client that sends many calls and reads no reply, and
# another client's round trip meanwhile: a measurement program (one run, printed figures), not a timed test.
if(TARGET jsonrpc-server)
  add_executable(rpc_flood_bench ${CMAKE_CURRENT_LIST_DIR}/rpc_flood.cpp)
  target_link_libraries(rpc_flood_bench PRIVATE jsonrpc-server Threads::Threads project_options)
  target_compile_options(rpc_flood_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(rpc_flood_bench PRIVATE -fno-sanitize=all)
  endif()
endif()
