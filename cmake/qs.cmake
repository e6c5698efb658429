# Shared build helpers: one place for warnings, sanitizers and target conventions.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
if(NOT QS_SANITIZE AND NOT QS_FUZZ)
  find_package(benchmark REQUIRED)
endif()

add_library(qs_build_flags INTERFACE)
target_compile_options(qs_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
  -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
target_include_directories(qs_build_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(qs_build_flags INTERFACE Threads::Threads)

if(QS_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QS_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(QS_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Profile-guided optimisation of the release build; scripts/build.sh release runs the stages:
#   QS_PGO=generate  an instrumented build; each run adds its counts to a .gcda beside each object
#   QS_PGO=use       compiled with the counts build.sh copied beside each object from the training
# Only the components a packet and its query event pass through are profiled (QS_PGO_COMPONENTS,
# a pattern on the library name): they hold nearly all of the agent's instructions per packet,
# and the rest of the program then compiles (and caches) exactly as without a profile.
set(QS_PGO "" CACHE STRING "generate, use or empty")
set(QS_PGO_COMPONENTS "^qs_(bson|proto_mongo|proto_pcap|proto_tcp_sniffer|dbagent)(_|$)" CACHE STRING
    "libraries compiled with the profile")
if(QS_PGO STREQUAL "generate")
  add_library(qs_pgo_dump STATIC ${CMAKE_CURRENT_LIST_DIR}/pgo_dump.c)
  add_link_options(-fprofile-generate -Wl,--wrap=_exit -Wl,--wrap=_Exit)
  link_libraries(qs_pgo_dump)
elseif(QS_PGO AND NOT QS_PGO STREQUAL "use")
  message(FATAL_ERROR "QS_PGO must be generate, use or empty, not ${QS_PGO}")
endif()
function(qs_pgo target)
  if(NOT target MATCHES "${QS_PGO_COMPONENTS}")
    return()
  endif()
  if(QS_PGO STREQUAL "generate")
    # The agent counts on several tasks at once. An instrumented object names the absolute path
    # of its .gcda, so one taken from the compiler cache, compiled in another clone, would count
    # into that clone's tree: these few objects are always compiled afresh.
    target_compile_options(${target} PRIVATE -fprofile-generate -fprofile-update=atomic)
    set_target_properties(${target} PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "")
  elseif(QS_PGO STREQUAL "use")
    # Code the training does not reach keeps the plain optimisation rather than being made small.
    # With the counts, GCC 12 inlines deeper and then reports std::optional's payload in the
    # queues' batch take as maybe used uninitialised (it is engaged on every path read); the plain,
    # sanitizer and fuzz builds keep that warning.
    target_compile_options(${target} PRIVATE -fprofile-use -fprofile-partial-training -Wno-missing-profile
                                             -Wno-maybe-uninitialized)
  endif()
endfunction()

# The allocator of the program (and of benchmarks that measure it): thread-caching, so that
# query events made on the capture task and released on a consumer's task do not contend for
# one allocator lock per event. Sanitizer and fuzz builds keep their own interposed allocator.
# Linked from its static archive where the development package ships one: the allocator's entry
# points are then direct calls rather than calls through the procedure linkage table, on every
# event's allocation and release.
add_library(qs_allocator INTERFACE)
if(NOT QS_SANITIZE AND NOT QS_FUZZ)
  find_library(QS_TCMALLOC_MINIMAL_LIB NAMES libtcmalloc_minimal.a tcmalloc_minimal libtcmalloc_minimal.so.4 REQUIRED)
  target_link_libraries(qs_allocator INTERFACE ${QS_TCMALLOC_MINIMAL_LIB})
endif()

add_custom_target(qs_tsan_tests)
add_custom_target(qs_fuzz_targets)

# Several people build in one tree while components are half-written; a dev build may set
# QS_TOLERATE_MISSING=ON to skip components whose sources are not there yet. CI never does.
option(QS_TOLERATE_MISSING "Skip targets whose sources are missing (dev builds only)" OFF)
function(qs_sources_present out)
  set(ok TRUE)
  if(QS_TOLERATE_MISSING)
    foreach(f IN LISTS ARGN)
      if(NOT IS_ABSOLUTE ${f})
        set(f ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      endif()
      if(NOT EXISTS ${f})
        message(WARNING "skipping target in ${CMAKE_CURRENT_SOURCE_DIR}: ${f} missing")
        set(ok FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# qs_add_subdirectories(dir): adds every directory below dir that holds a CMakeLists.txt,
# outermost first, so components never have to edit a shared list.
function(qs_add_subdirectories dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()

# qs_library(NAME SOURCES ... [DEPS ...]): a component library. NAME is the path under src with
# "/" turned into "_" (src/proto/pcap -> qs_proto_pcap).
function(qs_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  qs_sources_present(ok ${A_SOURCES})
  if(NOT ok)
    add_library(${name} INTERFACE)
    return()
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    qs_pgo(${name})
    target_link_libraries(${name} PUBLIC qs_build_flags ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qs_build_flags ${A_DEPS})
  endif()
endfunction()

# qs_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TSAN] [TIMEOUT s]): one GoogleTest binary,
# registered with CTest as one test. TSAN marks it for the ThreadSanitizer run.
function(qs_test name)
  cmake_parse_arguments(A "TSAN" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(QS_FUZZ)
    return()
  endif()
  if(QS_SANITIZE STREQUAL "tsan" AND NOT A_TSAN)
    return()
  endif()
  qs_sources_present(ok ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qs_build_flags ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QS_CORPUS_DIR="${QS_CORPUS_DIR}" QS_TESTDATA_DIR="${QS_TESTDATA_DIR}"
    QS_BINARY_DIR="${PROJECT_BINARY_DIR}" QS_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  if(A_TSAN)
    add_dependencies(qs_tsan_tests ${name})
  endif()
endfunction()

# qs_fuzz(NAME SOURCES ... [DEPS ...]): a libFuzzer target, only in the fuzz build.
# A seed corpus may live in fuzz/corpus/NAME.
function(qs_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QS_FUZZ)
    return()
  endif()
  qs_sources_present(ok ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qs_build_flags ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(qs_fuzz_targets ${name})
endfunction()

# qs_bench(NAME SOURCES ... [DEPS ...]): a Google Benchmark binary (not run by CTest).
function(qs_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  qs_sources_present(ok ${A_SOURCES})
  if(NOT ok)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qs_build_flags ${A_DEPS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  target_compile_definitions(${name} PRIVATE
    QS_CORPUS_DIR="${QS_CORPUS_DIR}" QS_TESTDATA_DIR="${QS_TESTDATA_DIR}")
endfunction()
