# The grpc++ reference server of bench/grpc_compare.sh: built only on request (the option), and only where grpc++
# and its code generator are installed (scripts/setup --bench), so that the usual builds and CI neither need them
# nor spend time on them.
option(ORVIK_BENCH_GRPCPP "Build the grpc++ reference server of bench/grpc_compare.sh (scripts/setup --bench)" OFF)
if(ORVIK_BENCH_GRPCPP AND TARGET proto)
  pkg_check_modules(GRPCPP IMPORTED_TARGET grpc++)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin)
  if(GRPCPP_FOUND AND GRPC_CPP_PLUGIN)
    # The service stubs of the same declarations the daemon serves; the messages come from `proto`.
    set(grpcpp_gen ${CMAKE_CURRENT_BINARY_DIR}/grpcpp_gen)
    set(grpcpp_defs ${PROJECT_SOURCE_DIR}/proto/defs)
    add_custom_command(OUTPUT ${grpcpp_gen}/robotc/services.grpc.pb.cc ${grpcpp_gen}/robotc/services.grpc.pb.h
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${grpcpp_gen}
                       COMMAND protobuf::protoc --grpc_out=${grpcpp_gen} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
                               -I ${grpcpp_defs} robotc/services.proto
                       WORKING_DIRECTORY ${grpcpp_defs}
                       DEPENDS ${grpcpp_defs}/robotc/services.proto protobuf::protoc
                       COMMENT "grpc_cpp_plugin robotc/services.proto" VERBATIM)
    add_executable(grpcpp_reference_server ${CMAKE_CURRENT_LIST_DIR}/grpc_reference_server.cpp
                   ${grpcpp_gen}/robotc/services.grpc.pb.cc)
    target_include_directories(grpcpp_reference_server SYSTEM PRIVATE ${grpcpp_gen})
    target_link_libraries(grpcpp_reference_server PRIVATE proto PkgConfig::GRPCPP Threads::Threads project_options)
    # Generated code: not ours to keep free of warnings.
    set_source_files_properties(${grpcpp_gen}/robotc/services.grpc.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
  else()
    message(STATUS "grpcpp_reference_server: grpc++ or grpc_cpp_plugin not found (scripts/setup --bench)")
  endif()
endif()
