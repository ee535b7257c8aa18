# Every third-party dependency is found once, here.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
# Asio and Beast in their separate-compilation mode (util/boost/ compiles their non-template code once). The
# definitions change what their headers declare, so every target of the project gets them, whether or not it
# includes Asio today.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
find_package(Protobuf REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(orocos_kdl REQUIRED)
find_package(yaml-cpp REQUIRED)
pkg_check_modules(LUA REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
pkg_check_modules(MODBUS REQUIRED IMPORTED_TARGET libmodbus)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
find_package(OpenSSL REQUIRED)
if(ORVIK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# KDL's exported target carries no include directory on Debian; wrap it.
if(NOT TARGET orvik::kdl)
  add_library(orvik::kdl INTERFACE IMPORTED)
  target_link_libraries(orvik::kdl INTERFACE ${orocos_kdl_LIBRARIES} Eigen3::Eigen)
  target_include_directories(orvik::kdl SYSTEM INTERFACE ${orocos_kdl_INCLUDE_DIRS})
  # Eigen's allocator under AddressSanitizer: see cmake/modules.cmake.
endif()
