# Message codecs beside RapidJSON, nlohmann::json and libprotobuf, on the same bytes.
file(GLOB proto_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/proto_*.cpp)
if(proto_bench_srcs AND TARGET proto)
  orvik_bench(proto_bench ${proto_bench_srcs} LIBS proto)
endif()
