# The libmodbus reference server and the libmodbus load client of bench/modbus_compare.sh (plain C on the
# libmodbus package the daemon already links; not run by CI).
add_executable(modbus_reference_server ${CMAKE_CURRENT_LIST_DIR}/modbus_reference_server.c)
target_link_libraries(modbus_reference_server PRIVATE PkgConfig::MODBUS)
add_executable(modbus_load ${CMAKE_CURRENT_LIST_DIR}/modbus_load.c)
target_link_libraries(modbus_load PRIVATE PkgConfig::MODBUS Threads::Threads)
