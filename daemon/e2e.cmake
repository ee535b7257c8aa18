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

# The IO and device methods on the running daemon: IO and LED over HTTP, the button subscription and a task's
# output over WebSocket, Modbus devices against pymodbus's TCP server, serial ports over a pseudo-terminal pair:
# cases of tests/e2e/io_e2e.py.
foreach(case io_led buttons task modbus serial)
  add_test(NAME daemon_e2e_${case}
           COMMAND sh ${_e2e}/run.sh ${_orvik_netns} ${ORVIK_E2E_PYTHON} ${_e2e}/io_e2e.py ${case}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(daemon_e2e_${case} PROPERTIES
                       ENVIRONMENT "ORVIKD=$<TARGET_FILE:orvikd>;ASAN_OPTIONS=detect_leaks=0"
                       SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS e2e)
  if(NOT _orvik_netns)
    set_tests_properties(daemon_e2e_${case} PROPERTIES RESOURCE_LOCK orvikd_ports)
  endif()
endforeach()
