# The simulated controller's cycle lateness with and without 1024 kinematic data subscribers on one WebSocket
# connection, and the CPU per notification: a measurement program (one run, printed figures), not a timed test.
if(TARGET jsonrpc-server AND TARGET controller)
  add_executable(kin_load_bench ${CMAKE_CURRENT_LIST_DIR}/kin_load.cpp)
  target_link_libraries(kin_load_bench PRIVATE jsonrpc-server controller config rc test_client Threads::Threads project_options)
  target_compile_definitions(kin_load_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(kin_load_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(kin_load_bench PRIVATE -fno-sanitize=all)
  endif()
endif()

# The same with N status polling streams of the public gRPC service (a grpcio client process at the fastest rate).
if(TARGET grpc AND TARGET controller)
  add_executable(grpc_poll_load_bench ${CMAKE_CURRENT_LIST_DIR}/grpc_poll_load.cpp)
  target_link_libraries(grpc_poll_load_bench PRIVATE grpc util_h2 jsonrpc-server controller config rc Threads::Threads project_options)
  target_compile_definitions(grpc_poll_load_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(grpc_poll_load_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(grpc_poll_load_bench PRIVATE -fno-sanitize=all)
  endif()
endif()
