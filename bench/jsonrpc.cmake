# The JSON-RPC server over HTTP keep-alive and WebSocket beside a bare Beast echo server, same client, one run.
file(GLOB jsonrpc_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/jsonrpc_*.cpp)
if(jsonrpc_bench_srcs AND TARGET jsonrpc-server)
  orvik_bench(jsonrpc_bench ${jsonrpc_bench_srcs} LIBS jsonrpc-server test_client Threads::Threads)
  target_compile_options(jsonrpc_bench PRIVATE -Wno-mismatched-new-delete)
endif()
