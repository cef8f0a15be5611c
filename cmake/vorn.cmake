# Shared build rules for every component.

# Renders must repeat bit for bit: no contraction into fused multiply-adds and
# no fast-math anywhere.
add_compile_options(-ffp-contract=off -fno-fast-math)
add_compile_options(
  $<$<COMPILE_LANGUAGE:CXX>:-Wall>
  $<$<COMPILE_LANGUAGE:CXX>:-Wextra>
  $<$<COMPILE_LANGUAGE:CXX>:-Wpedantic>
  $<$<COMPILE_LANGUAGE:CXX>:-Wconversion>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-sign-conversion>
  # g++ 12 reports moved-from std::optional<std::vector> members as maybe
  # uninitialised at -O2 and above (a known false report); the sanitizer
  # build still catches real uses of uninitialised memory.
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>
  # g++ 12 also reports std::string concatenations as overlapping copies at
  # -O3 (a known false report in libstdc++'s inlined char_traits).
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-restrict>
  # clang reports libstdc++ 12's own use of std::get_temporary_buffer (inside
  # std::stable_sort) as deprecated; our code never names it.
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-deprecated-declarations>)
if(VORN_WERROR)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()

if(VORN_SANITIZE)
  add_compile_options(-fsanitize=${VORN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${VORN_SANITIZE})
  # Sanitizer builds carry their debug lines into thirty large test programs;
  # compressed, a whole build fits on a crowded disk beside the others.
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()

include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/thread_tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/unity.cmake)

set(VORN_TEST_SET all CACHE STRING
  "The tests to build: all, or threads (those that exercise threads, for ThreadSanitizer)")
set_property(CACHE VORN_TEST_SET PROPERTY STRINGS all threads)
if(NOT VORN_TEST_SET MATCHES "^(all|threads)$")
  message(FATAL_ERROR "VORN_TEST_SET is all or threads, not ${VORN_TEST_SET}")
endif()
# Every test executable and what its tests run, without the tools and
# benchmarks: what a test build builds.
if(VORN_TESTS)
  add_custom_target(vorn_tests)
endif()

# vorn_component(<folder> [NAME <target>] [DEPS <targets>...] [TEST_DEPS <targets>...] [APART <folders>...])
# A component is one library `vorn_<folder>` (slashes and dashes become
# underscores: dsp/blocks is vorn_dsp_blocks), or NAME when the folder's word
# already carries the product's (vorn-file is vorn_file), built from <folder>/src, with its
# GoogleTest executable built from <folder>/tests. Includes are written from the
# repository root ("dsp/blocks/src/target.h"). The folder's own DEPS are also
# the only components its sources may include; the layering check enforces it.
# APART names folders under src/ that are targets of their own (added by the
# caller), whose files the component leaves out.
function(vorn_component folder)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;TEST_DEPS;APART" ${ARGN})
  string(REGEX REPLACE "[-/]" "_" name "vorn_${folder}")
  set(entry "${folder}")
  if(ARG_NAME)
    set(name ${ARG_NAME})
    set(entry "${folder}:${name}")
  endif()
  string(JOIN "," deps_text ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VORN_COMPONENTS "${entry}=${deps_text}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  foreach(apart IN LISTS ARG_APART)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/src/${apart}/")
  endforeach()
  add_library(${name} STATIC ${sources})
  vorn_unity_sanitized(${name} ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(VORN_SANITIZE AND folder MATCHES "^dsp/")
    # The signal path runs inside a device callback's period in the live tests
    # (the whole program's among them). At -O1, with nothing vectorised, the
    # master chain alone outlasts the period of one 256-frame buffer under the
    # address sanitizer, and the output guard mutes as it would on a starved
    # machine. Every check still runs at -O2.
    target_compile_options(${name} PRIVATE -O2)
  endif()

  if(VORN_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    set(all_tests ${tests})
    if(VORN_TEST_SET STREQUAL "threads")
      vorn_thread_tests_only(tests)
    endif()
    if(tests)
      add_executable(${name}_tests ${tests})
      vorn_unity_tests(${name}_tests ${all_tests})
      add_dependencies(vorn_tests ${name}_tests)
      if(VORN_SANITIZE MATCHES "address")
        # Every test case runs in a process of its own, thousands in a run. A
        # position-independent executable spends half of an ASan start-up
        # relocating its tables.
        target_link_options(${name}_tests PRIVATE -no-pie)
      endif()
      target_link_libraries(${name}_tests PRIVATE ${name} vorn_test_support ${ARG_TEST_DEPS})
      target_compile_definitions(${name}_tests PRIVATE
        VORN_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        VORN_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
      # One CTest test per GoogleTest case, so the run spreads over every core.
      gtest_discover_tests(${name}_tests
        TEST_PREFIX "${folder}/"
        PROPERTIES LABELS unit
        DISCOVERY_TIMEOUT 120
        DISCOVERY_MODE PRE_TEST)
    endif()
  endif()
endfunction()

# vorn_export_symbols(<target> <name>...)
# Links the named C functions into the program even when nothing in it calls
# them, and exports them in its dynamic symbol table (dlsym, other languages).
function(vorn_export_symbols target)
  foreach(name IN LISTS ARGN)
    target_link_options(${target} PRIVATE "LINKER:--undefined=${name}" "LINKER:--export-dynamic-symbol=${name}")
  endforeach()
endfunction()

# vorn_fuzz(<name> SOURCES <files>... DEPS <targets>... [SEEDS <folder>] [HANG <seconds>])
# A libFuzzer target, built only when VORN_FUZZ is on (the fuzz preset, clang),
# and part of the `vorn_fuzzers` target that preset builds. Its CTest test
# (label "fuzz") runs the fuzzer for VORN_FUZZ_SECONDS over a fresh copy of the
# seeds (a folder relative to the calling CMakeLists.txt). HANG is how long one
# input may run (2 s unless given), for targets whose every input renders
# seconds of audio through instrumented code.
option(VORN_FUZZ "Build the libFuzzer targets" OFF)
set(VORN_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz test runs")
if(VORN_FUZZ)
  # Every library the targets link is instrumented for coverage too, or the
  # fuzzer would see only its own entry point.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # The fuzz build has no unit tests, which is what otherwise turns CTest on.
  enable_testing()
  add_custom_target(vorn_fuzzers)
endif()
function(vorn_fuzz name)
  if(NOT VORN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;HANG" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(vorn_fuzzers fuzz_${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/fuzz_runs/${name})
  set(seeds "")
  if(ARG_SEEDS)
    get_filename_component(seeds ${ARG_SEEDS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_HANG)
    set(ARG_HANG 2)
  endif()
  add_test(NAME fuzz/${name}
    COMMAND ${PROJECT_SOURCE_DIR}/cmake/run-fuzz.sh $<TARGET_FILE:fuzz_${name}> ${work} ${VORN_FUZZ_SECONDS} ${seeds})
  math(EXPR limit "${VORN_FUZZ_SECONDS} + 120")
  set_tests_properties(fuzz/${name} PROPERTIES LABELS fuzz TIMEOUT ${limit} ENVIRONMENT VORN_FUZZ_HANG=${ARG_HANG})
endfunction()

# Called once, after every component: the build fails on an include that
# crosses the layering declared by the components' DEPS.
function(vorn_check_layers)
  get_property(entries GLOBAL PROPERTY VORN_COMPONENTS)
  set(map "")
  set(watched "")
  foreach(entry IN LISTS entries)
    string(APPEND map "${entry}\n")
    string(REGEX REPLACE "[:=].*" "" folder "${entry}")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/${folder}/src/*.h ${PROJECT_SOURCE_DIR}/${folder}/src/*.cpp
      ${PROJECT_SOURCE_DIR}/${folder}/tests/*.h ${PROJECT_SOURCE_DIR}/${folder}/tests/*.cpp
      ${PROJECT_SOURCE_DIR}/${folder}/fuzz/*.h ${PROJECT_SOURCE_DIR}/${folder}/fuzz/*.cpp
      ${PROJECT_SOURCE_DIR}/${folder}/tools/*.h ${PROJECT_SOURCE_DIR}/${folder}/tools/*.cpp)
    list(APPEND watched ${files})
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/test-support/src/*.h)
  list(APPEND watched ${files})
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${map}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/layers.stamp
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
      ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/layers.txt ${CMAKE_BINARY_DIR}/layers.stamp
    DEPENDS ${watched} ${CMAKE_BINARY_DIR}/layers.txt ${PROJECT_SOURCE_DIR}/cmake/check_layers.py
    COMMENT "Checking includes against the layering")
  add_custom_target(vorn_layers ALL DEPENDS ${CMAKE_BINARY_DIR}/layers.stamp)
  if(VORN_TESTS)
    add_test(NAME layers/refuses_an_upward_include
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_layers_test.py)
    set_tests_properties(layers/refuses_an_upward_include PROPERTIES LABELS unit)
  endif()
endfunction()
