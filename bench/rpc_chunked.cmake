# The JSON-RPC server's CPU time for an HTTP body of a million one-byte chunks: a measurement program (one run,
# printed figures), not a timed test.
if(TARGET jsonrpc-server)
  add_executable(rpc_chunked_bench ${CMAKE_CURRENT_LIST_DIR}/rpc_chunked.cpp)
  target_link_libraries(rpc_chunked_bench PRIVATE jsonrpc-server Threads::Threads project_options)
  target_compile_options(rpc_chunked_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(rpc_chunked_bench PRIVATE -fno-sanitize=all)
  endif()
endif()
