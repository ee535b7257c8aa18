# A unary gRPC client's latency beside a connection flooding GetRobotIOData on the same HTTP/2 thread, with and
# without the flood, in one run.
if(TARGET grpc AND TARGET controller)
  orvik_bench(grpc_turns_bench ${CMAKE_CURRENT_LIST_DIR}/grpc_turns_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/sim_side.cpp
              LIBS grpc rc rc_testing task controller config test_support util PkgConfig::NGHTTP2 Threads::Threads)
  target_compile_options(grpc_turns_bench PRIVATE -Wno-mismatched-new-delete)
  target_compile_definitions(grpc_turns_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
