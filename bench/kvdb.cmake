# Benchmarks of the key-value stores: set beside an SQLite transaction, get beside a hash map, one writer pass.
file(GLOB kvdb_bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kvdb_*.cpp)
if(kvdb_bench_srcs AND TARGET kvdb)
  find_package(SQLite3 REQUIRED)  # bench only: the reference the store is measured against
  orvik_bench(kvdb_bench ${kvdb_bench_srcs} LIBS kvdb kvdb_testing SQLite::SQLite3)
endif()
