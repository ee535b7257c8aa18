# Shared compile options: warnings, optional -Werror and sanitizers.

# Executables and modules are linked by LLVM's lld when it is installed: it links the large sanitised test
# executables in a fraction of the GNU linker's time. The flags variables (not add_link_options) so that a target
# that clears its own link options, such as the client module, is linked the same way.
option(ORVIK_LLD "Link with lld (ld.lld) when it is installed" ON)
find_program(ORVIK_LLD_PROGRAM ld.lld)
if(ORVIK_LLD AND ORVIK_LLD_PROGRAM)
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " -fuse-ld=lld")
  endforeach()
endif()
# GCC collects its garbage from a heap of 128 MB on (a machine's eighth of its memory, at most that) and again at
# every doubling: the large units (a library or a test executable in one unit, 1.5 to 3 GB at their peak) go
# through several collections of a heap that is mostly alive. From 512 MB on, a few hundred MB more at the peak
# of a compile, its collections cost a twentieth of the sanitised build's compile time less.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-heapsize=524288>)
endif()
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra)
if(ORVIK_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()
if(ORVIK_SANITIZE)
  # The object-size check of the undefined-behaviour sanitizer finds out-of-bounds accesses that
  # AddressSanitizer finds too; it costs about a fifth of the compile time, so it is left to ASan. The
  # dynamic-type check (vptr) instruments every member access of a polymorphic type, about a tenth of the
  # compile time of the coroutine-heavy sources; the code has few class hierarchies, and use after destruction
  # is AddressSanitizer's. The null, alignment and pointer-overflow checks sit at nearly every dereference and
  # pointer step: with them the compile takes about twice as long, and their static records made up most of a
  # test executable's data, which every test process pays for at start and again at the leak check on exit.
  # AddressSanitizer reports a null dereference (an access at address 0) and an access out of bounds; x86 has no
  # alignment traps. AddressSanitizer checks an access through a call into its runtime instead of inline code
  # (the same checks, the same reports): the sanitised build compiles in about a twelfth less CPU time, and the
  # test phase takes about a twentieth more.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=object-size,vptr,null,alignment,pointer-overflow
                      -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer --param=asan-instrumentation-with-call-threshold=0)
  add_link_options(-fsanitize=address,undefined)
  # Under AddressSanitizer Eigen switches to its own aligned allocator, whose blocks plain free() cannot release.
  # KDL's shared library (built without it) frees Eigen buffers that inline code of ours allocates and the other way
  # round, and the util library's one copy of Eigen's decompositions (util/eigen_svd.hpp) frees buffers that other
  # sources allocate: every source stays on plain malloc (16-byte aligned on this platform), as the library was
  # built and as unsanitised builds are.
  add_compile_definitions(EIGEN_MALLOC_ALREADY_ALIGNED=1)
endif()
if(ORVIK_TSAN)
  # ThreadSanitizer does not model stand-alone fences (GCC says so at every one, -Wtsan): the sequence locks
  # that publish through a fence may be reported as races that are none; such reports are judged by hand.
  # Protobuf's map fields gain two members when a header sees __SANITIZE_THREAD__, but the packaged library was
  # built without them: code of ours compiled with the macro and the library disagree on the layout, and walking a
  # map through reflection (the debug printer) crashes. The macro is hidden so that both see the same layout;
  # libstdc++'s own sanitizer mode, which it derives from the macro, is asked for directly, and the test guards
  # learn of the sanitizer through ORVIK_THREAD_SANITIZER.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1
                      -DORVIK_THREAD_SANITIZER=1)
  add_link_options(-fsanitize=thread)
endif()

# The sanitizers' options of every test executable and of the daemon, compiled into them
# (cmake/sanitizer_defaults.cpp): the runtimes read them however the program is started, and an environment variable
# (ASAN_OPTIONS, ...) still overrides them flag by flag. An object library, so that the definitions are in every
# link; it defines nothing in an unsanitised build.
add_library(sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
target_link_libraries(sanitizer_defaults PRIVATE project_options)
if(ORVIK_SANITIZE)
  target_compile_definitions(sanitizer_defaults PRIVATE ORVIK_ADDRESS_UNDEFINED_SANITIZERS=1)
elseif(ORVIK_TSAN)
  target_compile_definitions(sanitizer_defaults PRIVATE
                             ORVIK_TSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
endif()

# The test programs' main (cmake/test_main.cpp): Google Test's, ending with status 77 when every case it ran was
# skipped. Built like the test sources.
add_library(test_main OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_link_libraries(test_main PRIVATE GTest::gtest project_options)
if(ORVIK_SANITIZE)
  target_compile_options(test_main PRIVATE -fno-sanitize=undefined)
endif()

# orvik_test_suites(<target> [WORKING_DIRECTORY <dir>] [PER_CASE <suite>...]): links the test main and registers
# one CTest test per suite of the test program, named <target>.<suite>, which runs the suite's cases in one process
# (cmake/test_suites_add.cmake reads the cases when CTest starts). A process per case cost about three times the
# CPU of the cases themselves in the sanitised build: its start, its threads, the leak check at its end. The
# suites under PER_CASE keep one test, and one process, per case (<target>.<suite>.<case>): their cases share
# something of the process's own (a store every case of the program uses) and assume they find it fresh.
function(orvik_test_suites target)
  cmake_parse_arguments(S "" "WORKING_DIRECTORY" "PER_CASE" ${ARGN})
  if(NOT S_WORKING_DIRECTORY)
    set(S_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  target_link_libraries(${target} PRIVATE test_main)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include} CONTENT
"set(_exe \"$<TARGET_FILE:${target}>\")
set(_name \"${target}\")
set(_dir \"${S_WORKING_DIRECTORY}\")
set(_list \"${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.txt\")
set(_per_case \"${S_PER_CASE}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/test_suites_add.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# The test executables compiled as unity builds: those whose sources keep their helpers in a namespace named after
# the file (docs/DECISIONS.md), so that sources compiled together never meet.
set(ORVIK_UNITY_TEST_TARGETS util_tests proto_tests vqz_tests controller_tests kvdb_tests config_tests task_tests rc_tests
    daemon_tests jsonrpc-server_tests grpc_tests lua_tests lua_runtime_tests modbus-server_tests sdk_tests
    lua_runtime_sim_tests)

# The libraries compiled as unity builds, all of a library's sources in one unit: the robot handle and the front
# ends. Their sources instantiate the same coroutine, Asio and message templates over and over; a unit generates
# each once, which takes a front-end library's compile to about half, and one unit per library rather than eight
# sources to a unit takes it to about half again. Sources of one library keep file-local names apart: a helper
# that two sources need lives once in a header of the library, and a name is never given two meanings in one
# library (two meanings fail the unit's compile; two overloads of one name in two sources would silently merge).
set(ORVIK_UNITY_LIBRARY_TARGETS rc task jsonrpc-server grpc modbus-server lua_runtime daemon kvdb lua config sdk)

# orvik_unity_library(<target>): compiles the library's sources in one unit when ORVIK_UNITY_LIBS is on (a source
# marked SKIP_UNITY_BUILD_INCLUSION stays on its own).
function(orvik_unity_library target)
  if(ORVIK_UNITY_LIBS)
    # GCC reports a type of an anonymous namespace inside a type of wider linkage (a coroutine's frame) only when
    # the namespace is not in the main file, which in a unit it never is: the warning says nothing about the code.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# orvik_unity_groups(<target> <group>:<dir>[,<dir>...] ...): compiles the sources of each listed directory of the
# target's src/ (and of its subdirectories) in one unit per group when ORVIK_UNITY_LIBS is on; sources elsewhere stay
# on their own. For the libraries whose directories keep their file-local names apart but whose sources, all in one
# unit, would not compile together (namespaces of the same name at different depths).
function(orvik_unity_groups target)
  if(NOT ORVIK_UNITY_LIBS OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(entry IN LISTS ARGN)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 group)
    list(GET entry 1 dirs)
    string(REPLACE "," ";" dirs ${dirs})
    foreach(src IN LISTS srcs)
      foreach(d IN LISTS dirs)
        if(src MATCHES "^${dir}/src/${d}/")
          set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
        endif()
      endforeach()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# orvik_test_options(<target>): what every test executable gets. In the sanitised build the libraries carry both
# sanitizers; the test sources themselves are built with AddressSanitizer only, which saves about a third of their
# compile time (the undefined-behaviour checks belong to the code under test).
function(orvik_test_options target)
  target_link_libraries(${target} PRIVATE sanitizer_defaults)
  if(ORVIK_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
  if(ORVIK_UNITY_TESTS AND target IN_LIST ORVIK_UNITY_TEST_TARGETS)
    # Test sources share most of their headers and instantiate the same templates: compiled in one unit per
    # executable, each header is parsed and each template generated once. GCC reports a type of an anonymous
    # namespace inside a template instance only when the namespace is not in the main file, which in a unit it
    # never is: the warning says nothing about the code there.
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # Every test (a suite, or a case) runs in a process of its own. A position-independent test executable spends
  # most of its start on millions of relative relocations (and their page faults); linked at a fixed address it has
  # none.
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# orvik_module(<name> [PUBLIC deps...] [PRIVATE deps...])
# A static library from <folder>/src/*.cpp with public headers in <folder>/include/.
# Tests in <folder>/tests/*.cpp become one executable <name>_tests, run in TEST_WORKING_DIRECTORY when given.
function(orvik_module name)
  cmake_parse_arguments(M "" "TEST_WORKING_DIRECTORY" "PUBLIC;PRIVATE;TEST_DEPS;PER_CASE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cc)
  if(NOT srcs)
    return()  # nothing to build yet
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE} project_options)
  if(name IN_LIST ORVIK_UNITY_LIBRARY_TARGETS)
    orvik_unity_library(${name})
  endif()
  orvik_header_check(${name} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(tests)
    add_executable(${name}_tests ${tests})
    target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_tests PRIVATE ${name} ${M_PRIVATE} ${M_TEST_DEPS} test_support GTest::gmock GTest::gtest project_options)
    orvik_test_options(${name}_tests)
    if(M_TEST_WORKING_DIRECTORY)
      orvik_test_suites(${name}_tests WORKING_DIRECTORY ${M_TEST_WORKING_DIRECTORY} PER_CASE ${M_PER_CASE})
    else()
      orvik_test_suites(${name}_tests PER_CASE ${M_PER_CASE})
    endif()
  endif()
endfunction()

# orvik_header_check(<library> <include dir>): the public headers of the library compile together in reverse
# name order, so that a header that needs a sibling included before it, or breaks when one is, fails the build
# (such as `status::` meeting `controller::common::status` first). One generated source per library, an object
# library built with everything else (nothing links it), without optimisation, debug information or sanitizers:
# the cost is one parse per library. Sources in the library's `header_check/` directory are added to it: an
# include order that a whole-library order does not reach (one header included before another that is already
# pulled in earlier by a third).
function(orvik_header_check lib include_dir)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${include_dir} ${include_dir}/*.hpp ${include_dir}/*.h)
  if(NOT headers)
    return()
  endif()
  list(SORT headers)
  list(REVERSE headers)
  set(all "")
  foreach(h IN LISTS headers)
    string(APPEND all "#include \"${h}\"\n")
  endforeach()
  set(src ${CMAKE_CURRENT_BINARY_DIR}/header_check/all_headers_reversed.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "${all}" @ONLY)
  file(GLOB extra CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/header_check/*.cpp)
  add_library(${lib}_header_check OBJECT ${src} ${extra})
  target_link_libraries(${lib}_header_check PRIVATE ${lib} project_options)
  target_compile_options(${lib}_header_check PRIVATE -O0 -g0 -fno-sanitize=all)
endfunction()

# orvik_bench(<name> <sources...> LIBS <libs...>): one Google Benchmark executable.
function(orvik_bench name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(${name} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark project_options)
  if(ORVIK_SANITIZE)
    # The sanitised build only compiles the benchmarks (they are measured in the release build): their own
    # sources are not instrumented, optimised or given debug information.
    target_compile_options(${name} PRIVATE -fno-sanitize=all -O0 -g0)
  endif()
endfunction()

# orvik_unity_generated_messages(<target>): compiles the target's generated message sources (`*.pb.cc`) sixteen to a
# unit (where ORVIK_UNITY_LIBS is on) and its other sources one by one. protoc gives two file-scope arrays of every
# generated source the same name; in a unit they are renamed per file through CMake's unique id of the file.
function(orvik_unity_generated_messages target)
  if(NOT ORVIK_UNITY_LIBS)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    if(NOT src MATCHES "\\.pb\\.cc$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  set(before [=[
#include <google/protobuf/generated_message_reflection.h>
#define ORVIK_PB_JOIN2(a, b) a##b
#define ORVIK_PB_JOIN(a, b) ORVIK_PB_JOIN2(a, b)
#define schemas ORVIK_PB_JOIN(schemas_, ORVIK_UNITY_ID)
#define file_default_instances ORVIK_PB_JOIN(file_default_instances_, ORVIK_UNITY_ID)]=])
  set(after [=[
#undef schemas
#undef file_default_instances]=])
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16 UNITY_BUILD_UNIQUE_ID ORVIK_UNITY_ID
                        UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}" UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
endfunction()
