# The simulated controller's cycle lateness while 10,000 connections are opened and closed against the Modbus TCP
# server (some with a request, some with a truncated or bad frame, some with nothing), a well-behaved master's
# reads meanwhile, and the process's open descriptors before and after: a measurement program (one run, printed
# figures), not a timed test.
if(TARGET modbus-server AND TARGET jsonrpc-server AND TARGET controller)
  add_executable(modbus_churn_bench ${CMAKE_CURRENT_LIST_DIR}/modbus_churn.cpp)
  target_link_libraries(modbus_churn_bench PRIVATE modbus-server jsonrpc-server controller config rc util Threads::Threads project_options)
  target_compile_definitions(modbus_churn_bench PRIVATE ORVIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(modbus_churn_bench PRIVATE -Wno-mismatched-new-delete)
  if(ORVIK_SANITIZE)
    target_compile_options(modbus_churn_bench PRIVATE -fno-sanitize=all)
  endif()
endif()
