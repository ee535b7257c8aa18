# End-to-end tests of orvikd: each case of tests/e2e/e2e.py is one CTest test. When network namespaces are
# available (root, unshare permitted), every case runs in a namespace of its own, so the daemons' fixed ports
# never meet; otherwise the cases that start a daemon share one resource lock and run one at a time.
# The clients come from Debian packages (python3-websockets): use the system's interpreter, not one found first
# on PATH.
find_program(ORVIK_E2E_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND unshare -n ip link set lo up RESULT_VARIABLE _orvik_netns OUTPUT_QUIET ERROR_QUIET)
if(_orvik_netns EQUAL 0)
  set(_orvik_netns 1)
else()
  set(_orvik_netns 0)
endif()

set(_e2e ${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e)
# Cases that exit before any port is bound.
set(_e2e_plain help version bad_option disabled)
# Cases that run a daemon.
set(_e2e_daemon served settings load load_room bad_input sigint second_instance real_arm_without_master trigger)
foreach(case IN LISTS _e2e_plain _e2e_daemon)
  add_test(NAME daemon_e2e_${case}
           COMMAND sh ${_e2e}/run.sh ${_orvik_netns} ${ORVIK_E2E_PYTHON} ${_e2e}/e2e.py ${case}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(daemon_e2e_${case} PROPERTIES
                       ENVIRONMENT "ORVIKD=$<TARGET_FILE:orvikd>;ASAN_OPTIONS=detect_leaks=0"
                       SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS e2e)
  if(case IN_LIST _e2e_daemon AND NOT _orvik_netns)
    set_tests_properties(daemon_e2e_${case} PROPERTIES RESOURCE_LOCK orvikd_ports)
  endif()
endforeach()

# The web server on port 3000 (curl, HTTP/1.1 and h2c) and the browser console of deps/ui/dist (headless Chromium): cases of
# tests/e2e/web_e2e.py; the console's screenshot goes to e2e-out/ui/ in this build directory.
foreach(case web web_h2 ui)
  add_test(NAME daemon_e2e_${case}
           COMMAND sh ${_e2e}/run.sh ${_orvik_netns} ${ORVIK_E2E_PYTHON} ${_e2e}/web_e2e.py ${case}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(daemon_e2e_${case} PROPERTIES
                       ENVIRONMENT "ORVIKD=$<TARGET_FILE:orvikd>;ASAN_OPTIONS=detect_leaks=0;ORVIK_E2E_OUT=${CMAKE_CURRENT_BINARY_DIR}/e2e-out/${case}"
                       SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS e2e)
  if(NOT _orvik_netns)
    set_tests_properties(daemon_e2e_${case} PROPERTIES RESOURCE_LOCK orvikd_ports)
  endif()
endforeach()

# The gRPC services on 5181 to 5184 (grpcio, and python3-h2 for the transport's failure statuses): cases of
# tests/e2e/grpc_e2e.py.
foreach(case grpc_kinds grpc_failures)
  add_test(NAME daemon_e2e_${case}
           COMMAND sh ${_e2e}/run.sh ${_orvik_netns} ${ORVIK_E2E_PYTHON} ${_e2e}/grpc_e2e.py ${case}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(daemon_e2e_${case} PROPERTIES ENVIRONMENT "ORVIKD=$<TARGET_FILE:orvikd>;ASAN_OPTIONS=detect_leaks=0"
                       SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS e2e)
  if(NOT _orvik_netns)
    set_tests_properties(daemon_e2e_${case} PROPERTIES RESOURCE_LOCK orvikd_ports)
  endif()
endforeach()

# The Lua program servers on ports 5180 and 3010 (plain sockets): cases of tests/e2e/lua_e2e.py.
foreach(case lua_servers lua_control lua_bad_input)
  add_test(NAME daemon_e2e_${case}
           COMMAND sh ${_e2e}/run.sh ${_orvik_netns} ${ORVIK_E2E_PYTHON} ${_e2e}/lua_e2e.py ${case}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(daemon_e2e_${case} PROPERTIES
                       ENVIRONMENT "ORVIKD=$<TARGET_FILE:orvikd>;ASAN_OPTIONS=detect_leaks=0"
                       SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS e2e)
  if(NOT _orvik_netns)
    set_tests_properties(daemon_e2e_${case} PROPERTIES RESOURCE_LOCK orvikd_ports)
  endif()
endforeach()

# The Modbus TCP server on port 3050 (python3-pymodbus as the master, raw sockets for bad input): cases of
# tests/e2e/modbus_e2e.py.
foreach(case modbus_tables modbus_bad_input)
  add_test(NAME daemon_e2e_${case}
           COMMAND sh ${_e2e}/run.sh ${_orvik_netns} ${ORVIK_E2E_PYTHON} ${_e2e}/modbus_e2e.py ${case}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(daemon_e2e_${case} PROPERTIES
                       ENVIRONMENT "ORVIKD=$<TARGET_FILE:orvikd>;ASAN_OPTIONS=detect_leaks=0"
                       SKIP_RETURN_CODE 77 TIMEOUT 180 LABELS e2e)
  if(NOT _orvik_netns)
    set_tests_properties(daemon_e2e_${case} PROPERTIES RESOURCE_LOCK orvikd_ports)
  endif()
endforeach()
