if(TARGET modbus-server)
  # Read-holding-register requests per second against our Modbus TCP server and, in the same run with the same
  # client, against a libmodbus TCP server answering the same registers.
  orvik_bench(modbus_server_bench ${CMAKE_CURRENT_SOURCE_DIR}/modbus_server_bench.cpp
              ${CMAKE_CURRENT_SOURCE_DIR}/sim_side.cpp
              LIBS modbus-server rc rc_testing task test_support PkgConfig::MODBUS Threads::Threads)
  target_compile_options(modbus_server_bench PRIVATE -Wno-mismatched-new-delete)
  target_compile_definitions(modbus_server_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
