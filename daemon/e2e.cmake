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

# One CTest test per case of a script of tests/e2e. Cases listed under DAEMON start a daemon and share the port
# lock when there are no namespaces; cases under PLAIN exit before any port is bound. ENV adds environment
# entries, where "<case>" stands for the case's name. In the ThreadSanitizer build the cases find
# ORVIK_E2E_TSAN=1 (e2e.TSAN), for the steps that cannot run there.
function(orvik_e2e_cases script timeout)
  cmake_parse_arguments(E "" "" "PLAIN;DAEMON;ENV" ${ARGN})
  if(ORVIK_TSAN)
    list(APPEND E_ENV "ORVIK_E2E_TSAN=1")
    # The thread sanitizer makes the daemon several times slower than the address sanitizer does: a case's
    # bound, which means "never" for the build the suite runs, doubles.
    math(EXPR timeout "${timeout} * 2")
  endif()
  foreach(case IN LISTS E_PLAIN E_DAEMON)
    string(REPLACE "<case>" "${case}" env "${E_ENV}")
    add_test(NAME daemon_e2e_${case}
             COMMAND sh ${_e2e}/run.sh ${_orvik_netns} ${ORVIK_E2E_PYTHON} ${_e2e}/${script} ${case}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(daemon_e2e_${case} PROPERTIES
                         ENVIRONMENT "ORVIKD=$<TARGET_FILE:orvikd>;ASAN_OPTIONS=detect_leaks=0;${env}"
                         SKIP_RETURN_CODE 77 TIMEOUT ${timeout} LABELS e2e)
    if(case IN_LIST E_DAEMON)
      # CTest starts the cases of highest cost first (see the costs at the end of this file).
      set_tests_properties(daemon_e2e_${case} PROPERTIES COST 20)
      if(NOT _orvik_netns)
        set_tests_properties(daemon_e2e_${case} PROPERTIES RESOURCE_LOCK orvikd_ports)
      endif()
    endif()
  endforeach()
endfunction()

orvik_e2e_cases(e2e.py 120 PLAIN help version bad_option disabled
                DAEMON served ini_unreadable settings load load_room bad_input sigint second_instance second_daemon
                       second_daemon_file_gone second_daemon_steps real_arm_without_master trigger
                       children)

# The web server on port 3000 (curl, HTTP/1.1 and h2c) and the browser console of deps/ui/dist (headless
# Chromium: power, live joints, moves from the form, a form field without a number refused on the page; over a
# forwarder that delays, then stalls the page's WebSocket, and through the daemon's exit); the console's
# screenshot goes to e2e-out/ui/ in this build directory. A browser starting on a busy machine waits long for its
# share of the cores: the console cases have more time.
orvik_e2e_cases(web_e2e.py 120 DAEMON web web_h2 ENV "ORVIK_E2E_OUT=${CMAKE_CURRENT_BINARY_DIR}/e2e-out/<case>")
orvik_e2e_cases(web_e2e.py 300 DAEMON ui ui_link ENV "ORVIK_E2E_OUT=${CMAKE_CURRENT_BINARY_DIR}/e2e-out/<case>")

# The README's examples, each run as printed (curl, python3-websockets, plain sockets, mbpoll, grpcio with
# python3-grpc-tools) and compared with the output the README shows, on a daemon of the first session and on one
# started with the README's configuration file.
orvik_e2e_cases(readme_e2e.py 300 DAEMON readme)

# One daemon per data directory, however it is reached: a second daemon on another data root whose "data" is the
# running daemon's (a symbolic link, a bind mount in a mount namespace of the case's own), and one with ORVIK_ROOT
# unset in a mount namespace of its own whose /data is the running daemon's, each in a network namespace of its
# own, are refused and write nothing; so are second daemons whose store directory, or database directory under a store
# root, is the running daemon's, and one whose database a program that is not a daemon holds (flock(1)).
orvik_e2e_cases(shared_data_e2e.py 180 DAEMON shared_data_linked shared_data_mounted shared_data_default_root
                shared_store_linked shared_store_mounted shared_db_linked shared_dir_db_linked
                shared_db_other_program)

# The gRPC services on 5181 to 5184 (grpcio, and python3-h2 for the transport's failure statuses).
orvik_e2e_cases(grpc_e2e.py 120 DAEMON grpc_kinds grpc_failures)

# The public robot service's status getters and polling streams, signals, items, LED and IO on the simulated
# arm (grpcio), compared with the JSON-RPC server of the same side.
orvik_e2e_cases(grpc_public2_e2e.py 180 DAEMON grpc_status_streams grpc_signals grpc_control)

# The private, factory-test and OS gRPC services on 5182 to 5184 (grpcio), the arm driven over JSON-RPC.
orvik_e2e_cases(grpc_private_e2e.py 180 DAEMON ring_data switch_simulate firmware_upgrade private_calls
                servo_and_box_test)

# What one gRPC client may hold (python3-h2, several loopback addresses): half of the four ports' places per
# address, and a place given back by a client that closes normally mid-call; the request pool against drippers
# below the minimum rate; small calls beside large kinematics batches, and beside a connection flooding a polling
# stream, on one connection thread.
orvik_e2e_cases(grpc_holds_e2e.py 180 DAEMON grpc_holds_share grpc_holds_pool)
# The flood is judged on progress, not pace: beside a full test run a round of it can take over a minute.
orvik_e2e_cases(grpc_holds_e2e.py 300 DAEMON grpc_turns)
# The large batches compute in a few seconds alone, but for minutes on a machine loaded many times over.
orvik_e2e_cases(grpc_holds_e2e.py 600 DAEMON grpc_holds_heavy)

# Clients that leave while their call waits on a controller command (deadline, reset connection, many cancelled at
# once): gRPC (grpcio, python3-h2), JSON-RPC (WebSocket, HTTP) and the single-VM Lua port, during a slow move.
orvik_e2e_cases(leave_e2e.py 240 DAEMON grpc_leave jsonrpc_leave lua_leave)

# The Lua program servers on ports 5180 and 3010 (plain sockets).
orvik_e2e_cases(lua_e2e.py 360 DAEMON lua_servers lua_control lua_rpc_control lua_bad_input
                lua_mul_leave lua_half_close lua_children lua_caps)

# The Lua robot commands on the running daemon: moves of the simulated arm (the path watched through the
# kinematic feed) and every robot command library.
orvik_e2e_cases(lua_motion_e2e.py 300 DAEMON lua_motion lua_modules lua_joint_tables)

# The JSON-RPC areas over the global services (files, backups, plugins, upgrade, ...).
orvik_e2e_cases(areas_e2e.py 120 DAEMON areas)

# What survives a restart on the same data root: pin directions, and changes made after a restore or wipe whose
# restart failed (a "reboot" stand-in that exits 1, first on the daemon's PATH).
orvik_e2e_cases(restart_e2e.py 180 DAEMON dio_modes_kept failed_restart)

# A restore that does not run to its end: refused on a data root short of space (a small tmpfs in a mount namespace
# of the case's own), and a daemon killed in the middle of one (also while it puts 400 values in place); every value
# stays whole, all old or all restored, and the daemon answers what the disk holds. Tasks restored read the output
# they had, from a backup of this version or of the one that kept it in the task's record. A mark no restore of
# this daemon writes changes nothing and is set aside; one whose staged files are gone is not finished.
orvik_e2e_cases(restore_e2e.py 240 DAEMON restore_short_of_space restore_killed restore_killed_renaming
                restore_task_output restore_mark_foreign restore_mark_staged_gone)

# The stores through the exit and a disk another program tampers with: a restore and a wipe refused from the
# exit's signal on, one under way at the signal answered as what it did, one whose restart is under way at the
# signal answered as done before the end, and a reserve file emptied before the disk fills (a small tmpfs in a
# mount namespace of the case's own) counted on for no change.
orvik_e2e_cases(exit_stores_e2e.py 300 DAEMON restore_refused_during_exit restore_at_the_signal reserve_emptied
                restart_under_way_at_the_signal)

# The IO and device methods on the running daemon: IO and LED over HTTP, the button subscription and a task's
# output over WebSocket, Modbus devices against pymodbus's TCP server, serial ports over a pseudo-terminal pair.
orvik_e2e_cases(io_e2e.py 240 DAEMON io_led buttons task modbus serial)

# The Modbus TCP server on port 3050 (python3-pymodbus as the master, raw sockets for bad input).
orvik_e2e_cases(modbus_e2e.py 180 DAEMON modbus_tables modbus_bad_input)

# The public gRPC robot service on the simulated arm: moves, point and toward streams, stops, settings, claw
# readings, sleeps and the power-down over grpcio, checked with the gRPC getters and JSON-RPC get_kin_data.
orvik_e2e_cases(grpc_public1_e2e.py 180 DAEMON grpc_public_motion grpc_public_settings grpc_joint_count)

# The client library in a stock lua5.4 interpreter (the module orvik_sdk.so) against the running daemon. In a
# sanitised build the module carries the sanitizers of the libraries it is linked from: the interpreter gets their
# runtimes preloaded (ORVIK_SDK_PRELOAD, for the lua5.4 processes only; leaks are not checked in e2e cases).
set(_sdk_preload "")
if(ORVIK_SANITIZE)
  set(_sdk_runtimes libasan.so libubsan.so)
elseif(ORVIK_TSAN)
  set(_sdk_runtimes libtsan.so)
else()
  set(_sdk_runtimes)
endif()
foreach(rt IN LISTS _sdk_runtimes)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${rt} OUTPUT_VARIABLE _rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_rt}")
    message(FATAL_ERROR "the sanitizer runtime ${rt} of ${CMAKE_CXX_COMPILER} was not found")
  endif()
  list(APPEND _sdk_preload ${_rt})
endforeach()
list(JOIN _sdk_preload ":" _sdk_preload)
orvik_e2e_cases(sdk_e2e.py 180 DAEMON sdk_robot sdk_failures sdk_redirected
                ENV "ORVIK_SDK_DIR=$<TARGET_FILE_DIR:orvik_sdk_module>;ORVIK_SDK_PRELOAD=${_sdk_preload}")

# The Lua IO and device libraries on the single-VM Lua port: `serial` over a pseudo-terminal pair, `modbus`
# against python3-pymodbus's TCP server, and the IO, LED, claw, signal, prompt and auto-start globals.
orvik_e2e_cases(lua_io_e2e.py 180 DAEMON lua_io_libs lua_modbus lua_serial)

# Motion commands the arm must not carry out (JSON-RPC): a point-stream segment that swings beyond the limits,
# points of no duration or with numbers that are not finite, a move asked to last 1e300 s and a Cartesian target
# with a rotation that is not finite. Each answers an error and nothing moves. A start and a move during a
# power-down are refused, and the arm ends off. A power-down whose HTTP client leaves runs to its end, and one
# sent 15 to 60 ms after a start stops the joints before it cuts the power. Force mode ended under a move while a
# force acts lets the move end at its target.
orvik_e2e_cases(motion_guard_e2e.py 120 DAEMON pvat_swing endless_time start_in_powerdown powerdown_client_leaves
                start_then_powerdown force_end_under_move)
# A power-down or a reboot called by a script on either Lua port runs to its end although its own joint stop ends
# the script. Two power-downs, whose syncs of every file system wait for whatever other programs write.
orvik_e2e_cases(motion_guard_e2e.py 480 DAEMON lua_powerdown lua_reboot)

# What may hold the JSON-RPC ports' places: HTTP and WebSocket clients that close normally in the middle of a
# call that never ends (also with a request sent behind it), requests pipelined behind a long call, WebSocket
# clients filling 3030 while the multi-VM Lua port's states still connect to it, one address's share of 3030 and
# of 3020, a flood of refused connections on 3050 and 5180 beside another client's logged calls, and refused
# clients of 3020 that get their 429 with a slow header or beside an address that keeps many refused connections
# open (several loopback addresses, python3-websockets and plain sockets).
orvik_e2e_cases(rpc_holds_e2e.py 180 DAEMON rpc_half_close rpc_own_places rpc_peer_share rpc_gone_behind_call
                rpc_http_share rpc_pipelined rpc_refusal_flood rpc_refused_answered)
# A WebSocket client that reads its many notifications far slower than they come is kept for 150 s, beside one
# that reads nothing, which is dropped after the idle time of 60 s.
orvik_e2e_cases(rpc_holds_e2e.py 300 DAEMON rpc_slow_reader)

# The holds a client can keep on the Modbus port 3050 and the Lua ports 5180 and 3010: peers that never read
# (closed after the Modbus idle time of 2 minutes), clients that close mid-call, quick connect/close cycles and
# one loopback address holding its share of the places while another gets in.
orvik_e2e_cases(edge_holds_e2e.py 480 DAEMON modbus_stuck_readers modbus_edges lua_quick_cycles lua_fin_mid_call
                lua_share)

# The robot handle's number and limit checks: a NaN rotation, a joint target beyond its limit (JSON-RPC, gRPC,
# Lua), a refused tool point across a restart, a circle whose Cartesian via point lies beyond the limits
# (JSON-RPC, gRPC, Lua), a circle by angle whose end lies beyond them or whose pose alone does (JSON-RPC, Lua,
# Modbus), zeros and TCP forces that are not finite or beyond the limits, and a stored trajectory whose segment
# the generator would refuse; the arm's own recording at its speed limit replays, also one slowed down on its way;
# a tool change (JSON-RPC, gRPC SetTcp and the private Init: ABORTED; Modbus: exception 06, echoed at rest) and a
# narrowing of the joint limits (JSON-RPC) under a pending move; a trajectory whose steps across its samples pass the
# speed limit is refused (and sent point by point never meets the speed watch), and a tiny acceleration starts a move
# gently, down to the smallest double, on every route and kind of joint motion (a toward move included), while one
# below 0 is refused by its name; a Cartesian limit that keeps its radius (JSON-RPC, gRPC, at the same moment) keeps
# it across a restart; a line whose way bends a joint beyond its limit between its ends is refused before anything
# moves (JSON-RPC, gRPC, Lua), and runs to its end within a wider limit.
orvik_e2e_cases(limits_e2e.py 180 DAEMON limits_nan_rotation limits_joint_beyond limits_tcp limits_circle_via
                limits_circle_angle limits_zero limits_tcp_force limits_trajectory limits_recorded_replay
                limits_slowed_replay limits_pending_tool limits_pending_narrowing limits_fast_replay
                limits_tiny_acceleration limits_tiny_acceleration_routes limits_cart_radius_kept limits_path_bend)

# The limits and the disk: limits accepted before and as the data root (a tmpfs in a mount namespace of the case's
# own) filled are in force after a restart on the still-full disk, and a move beyond them is refused (JSON-RPC, gRPC,
# Lua); with the settings store's directory replaced by a file, a limit change says it is not stored, and the next
# is refused before it is sent; stored joint limits the start cannot put in force hold every motion (JSON-RPC, gRPC,
# Lua, Modbus) until a client sets the joint limits, and so do empty or undecodable records of the velocity factor,
# TCP, payload, gravity, collision settings, DH and servo parameters, each until it is set again; a narrowing sent
# behind 40 other limit changes in flight is in force within a bound of the daemon's own durable write.
orvik_e2e_cases(limits_disk_e2e.py 300 DAEMON limits_full_disk_restart limits_store_unwritable
                limits_stored_unusable settings_stored_unusable limits_narrowing_in_stream)

# How a move's path is judged before it moves: what follows a Cartesian move planned from where its path ends, a long
# path judged whole, the kinds once left unjudged, a line behind a held speed move (JSON-RPC, gRPC, Lua).
orvik_e2e_cases(judging_e2e.py 180 DAEMON judging_wrist_turn judging_long_path judging_unjudged_kinds judging_held_speed
                judging_limit_sets judging_burst)

# A move refused when it is taken and the move queued behind it stay refused for every later wait, after another
# refusal and after a move that ran (JSON-RPC, Lua); a toward move, points and a replay held back behind it in the
# daemon are refused as stopped and never move the arm.
orvik_e2e_cases(refusals_e2e.py 180 DAEMON refused_at_take_kept refused_at_take_held)

# What a pending motion forbids and what a stop takes (JSON-RPC, gRPC, Modbus): a move waiting behind a playback or
# a full buffer never runs after the stop; a speed limit lowered under a running, paused or queued move, a
# Cartesian speed lowered under a queued line and a narrowing toward an unconstrained speed move are refused, the
# motion going on without an emergency stop; a finished move no longer holds back a narrowing below its target; a
# move waiting in the handle, and one sent with a narrowing at the same moment, are judged by the limits in force
# when the controller takes them; a limit change refused while another client's is taken leaves the taken one
# stored, across a restart (joint and Cartesian limits).
orvik_e2e_cases(pending_e2e.py 180 DAEMON pending_stop_playback pending_stop_routes pending_joint_speed
                pending_cart_speed pending_speed_move pending_reach_finished pending_held_narrowed
                pending_narrowing_race pending_limits_kept)

# Acknowledged changes on disk: a restore or wipe whose client leaves mid-call (HTTP reset, WebSocket close) with
# a failing "reboot" stand-in, set_item calls answered until the end of a SIGINT's grace period, WebSocket
# writers with 16 calls in flight through each exit signal (counted after a restart), changes refused while a
# restore or wipe holds the stores, changes refused with the reason on a data root (a small tmpfs in a mount
# namespace of the case's own) that fills up, and a stop and a state read answered beside a flood of store writes while the
# disk is stalled (a preloaded module holds the renames under the data root, after the sanitizer runtimes), the
# memory a flood of 1 MiB values holds on a stalled disk (sized by the daemon's reported bound, with a margin for
# the sanitizer's quarantine), the listeners closed before the final write on a disk that stalls after SIGINT,
# and long item keys kept across a restart.
add_library(e2e_stall_disk MODULE ${_e2e}/stall_disk.cpp)
target_link_libraries(e2e_stall_disk PRIVATE project_options ${CMAKE_DL_LIBS})
if(_sdk_preload STREQUAL "")
  set(_stall_preload "$<TARGET_FILE:e2e_stall_disk>")
else()
  set(_stall_preload "${_sdk_preload}:$<TARGET_FILE:e2e_stall_disk>")
endif()
if(ORVIK_SANITIZE)
  set(_e2e_sanitizers "address,undefined")
elseif(ORVIK_TSAN)
  set(_e2e_sanitizers "thread")
else()
  set(_e2e_sanitizers "")
endif()
# The received Lua programs' files: programs whose files cannot be written (the programs' directory a file, a
# full disk in a mount namespace of the case's own) still run; with the disk stalled, the texts waiting for their
# files are bounded per address and programs beyond the bound are refused; the files of ended programs stay within
# their bound, startable by name across a restart, and a start by a removed one's name says so. And
# what a program that prints without end holds: its task's output in memory and on disk, and the other clients'
# changes taken beside it.
orvik_e2e_cases(lua_files_e2e.py 300 DAEMON lua_files_unwritable lua_texts_bounded lua_files_kept
                lua_output_bounded
                ENV "ORVIK_E2E_STALL_PRELOAD=${_stall_preload}" "ORVIK_E2E_SANITIZERS=${_e2e_sanitizers}")

# One address's 32 WebSocket connections that read nothing of 100 subscriptions each are bounded in what they hold
# for their peers (the daemon's resident memory), beside the address's reader of 1 KiB/s, which is kept.
orvik_e2e_cases(rpc_holds_e2e.py 300 DAEMON rpc_queued_per_address ENV "ORVIK_E2E_SANITIZERS=${_e2e_sanitizers}")
# One address's 8 WebSocket connections that ask for 80 answers of about 1 MB at once and read each as it comes,
# beyond what the address may hold for its peers: their further requests wait, none is dropped, all are answered.
orvik_e2e_cases(rpc_holds_e2e.py 180 DAEMON rpc_address_readers)

orvik_e2e_cases(data_e2e.py 1200 DAEMON store_writers_left_running writes_before_exit acked_writes_sigint
                acked_writes_sigterm acked_writes_sigquit changes_refused_while_held store_flood_stalled
                task_saves_stalled task_saved_after_stall lua_programs_stalled store_flood_memory exit_stalled
                long_keys_kept disk_full disk_fills_after_ack exit_slow_disk_uploads exit_store_gone
                ENV "ORVIK_E2E_STALL_PRELOAD=${_stall_preload}" "ORVIK_E2E_SANITIZERS=${_e2e_sanitizers}")

# A reserve file cut by another program, which then fills the disk, while acknowledged changes wait behind a pass
# that the disk holds up (stall_disk.cpp, preloaded): what the reserve still holds is given back for them.
orvik_e2e_cases(exit_stores_e2e.py 300 DAEMON reserve_cut_unwritten
                ENV "ORVIK_E2E_STALL_PRELOAD=${_stall_preload}" "ORVIK_E2E_SANITIZERS=${_e2e_sanitizers}")

# The sanitizers' options compiled into the daemon (cmake/sanitizer_defaults.cpp) are in effect in a daemon started
# as the cases start it. The undefined-behaviour sanitizer reads them only when it first reports: the case preloads a
# module whose one overflow at start makes it report (after the sanitizer runtimes, which must come first).
if(ORVIK_SANITIZE)
  add_library(e2e_ubsan_probe MODULE ${_e2e}/ubsan_probe.cpp)
  target_link_libraries(e2e_ubsan_probe PRIVATE project_options)
  target_compile_options(e2e_ubsan_probe PRIVATE -fsanitize-recover=undefined)
  orvik_e2e_cases(e2e.py 120 PLAIN sanitizer_defaults
                  ENV "ORVIK_E2E_SANITIZERS=address,undefined;ORVIK_E2E_UBSAN_PROBE=${_sdk_preload}:$<TARGET_FILE:e2e_ubsan_probe>")
elseif(ORVIK_TSAN)
  orvik_e2e_cases(e2e.py 120 PLAIN sanitizer_defaults ENV "ORVIK_E2E_SANITIZERS=thread")
else()
  orvik_e2e_cases(e2e.py 120 PLAIN sanitizer_defaults ENV "ORVIK_E2E_SANITIZERS=")
endif()


# The order of the test phase. Without costs CTest starts the tests in the order they are declared, so the cases
# above would start after most of the unit tests' cases, and the longest of them (one waits out the Modbus idle
# time of 2 minutes) would run on alone for minutes after everything else had ended. Every case that starts a
# daemon costs more than a unit test's case (cost 0, a second or less each); the longest cost what they took (in
# seconds, on a loaded machine), so they start first and the short cases fill the slots beside them. Once CTest
# has measured the tests of a build directory it orders the tests without a cost by their times.
foreach(case_cost store_writers_left_running:220 rpc_slow_reader:160 modbus_stuck_readers:160 rpc_queued_per_address:110 store_flood_memory:140 lua_bad_input:90
                  grpc_holds_pool:60 lua_leave:60 lua_output_bounded:60 grpc_leave:50 io_led:50 jsonrpc_leave:45 grpc_public_motion:45
                  lua_motion:35 lua_texts_bounded:35 ui_link:35 ui:32 web:32 modbus:30 writes_before_exit:30
                  grpc_holds_heavy:30)
  string(REPLACE ":" ";" case_cost ${case_cost})
  list(GET case_cost 0 case)
  list(GET case_cost 1 cost)
  set_tests_properties(daemon_e2e_${case} PROPERTIES COST ${cost})
endforeach()
