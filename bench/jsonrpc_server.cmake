# The kinematic data feed of the JSON-RPC server: a snapshot through the feeder, one notification's text, and
# one published value carried to N subscribers' outgoing queues.
if(TARGET jsonrpc-server)
  orvik_bench(kin_feed_bench ${CMAKE_CURRENT_LIST_DIR}/kin_feed_bench.cpp LIBS jsonrpc-server)
  target_include_directories(kin_feed_bench PRIVATE ${PROJECT_SOURCE_DIR}/jsonrpc-server/src)
  target_compile_options(kin_feed_bench PRIVATE -Wno-mismatched-new-delete)
endif()
