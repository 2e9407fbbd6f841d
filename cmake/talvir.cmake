# Shared build rules: one static library per folder, one test binary per folder.
set(TALVIR_COMMON_FLAGS -Wall -Wextra)
# A test's TIMEOUT guards against a hang, it judges nothing: two busy cores
# running the whole suite take a tool's test several times as long as a
# quiet machine (the leak check at each exit of a sanitized tool takes
# seconds there), so every guard leaves room for that.
set(TALVIR_TEST_TIMEOUT 300)
if(TALVIR_WERROR)
  list(APPEND TALVIR_COMMON_FLAGS -Werror)
endif()
# GCC 12's warnings that its optimiser draws from flow through inlined code
# (a variant's or an optional's members "maybe uninitialized", bounds or
# overlap of a vector's insert or a string's copy) fire inside the standard
# library on sound code, and only when optimising: the unoptimised GCC tree
# never sees them, clang has none of them, and the sanitizer tree checks the
# accesses themselves. The optimised GCC build (the release tree) goes
# without them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TALVIR_COMMON_FLAGS "$<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized;-Wno-array-bounds;\
-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict>")
endif()
if(TALVIR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The tests start sanitized programs hundreds of times a run; linked at a
  # fixed address, a test binary has none of its two million relative
  # relocations for the loader to apply at each start. What users run stays
  # position-independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
# Where the tests find the shared vectors and golden files, in a header only
# their support includes: no shipped file names it, and no other file's
# compile depends on where the tree is (a compiler cache then serves a copy
# of the tree elsewhere).
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/talvir_source_dir.h
  CONTENT "#pragma once\n#define TALVIR_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\"\n")
include_directories(${CMAKE_BINARY_DIR}/generated)
# Every file is compiled for threads, not only those whose libraries ask for it
# (GLib's flags do): one precompiled header then serves them all.
add_compile_options(-pthread)
# clang and GCC link with lld when it is there: the test binaries are many and
# large, and the default linker spends most of an incremental build on them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(TALVIR_LLD ld.lld)
  if(TALVIR_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
# What Debian builds its own packages with (dpkg-buildflags with hardening=+all,
# and the stack-clash and branch protection that newer dpkg adds on amd64),
# for clang and GCC alike: the packaged release tree sets it. Not with the
# sanitizers, whose runtime stands in for the checked calls, and only with
# optimisation, without which _FORTIFY_SOURCE checks nothing.
option(TALVIR_HARDEN "Build with the distribution's hardening flags" OFF)
if(TALVIR_HARDEN)
  if(TALVIR_SANITIZE)
    message(FATAL_ERROR "TALVIR_HARDEN does not go with TALVIR_SANITIZE")
  endif()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat
    -Werror=format-security)
  add_compile_definitions(_FORTIFY_SOURCE=2)
  # Position-independent programs whatever the compiler's default; shared
  # libraries and modules keep their -fPIC.
  set(shared_type $<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>)
  add_compile_options($<$<NOT:${shared_type}>:-fPIE>)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie> LINKER:-z,relro LINKER:-z,now)
  # The linker writes the branch-protection note (IBT, SHSTK) only when every
  # input has it, and Debian 12's start files (Scrt1.o, crti.o, crtn.o) and
  # libc_nonshared.a have none, though nothing of them needs more: _start is
  # entered by the kernel, pthread_atfork is called directly, and crti's and
  # crtn's _init and _fini (reached only through DT_INIT and DT_FINI) run
  # nothing but the profiler's hook of -pg builds. So the outputs go without
  # DT_INIT and DT_FINI (-init and -fini name no function) and lld is told
  # that the rest has the note.
  if(TALVIR_LLD)
    add_link_options(LINKER:-z,force-ibt LINKER:-z,shstk LINKER:-init=talvir_no_init LINKER:-fini=talvir_no_fini)
  endif()
endif()
# The same bytes from the same sources wherever the tree is: no build folder
# in a file name the compiler writes (__FILE__, debug information), and no
# time of the build (the packaging step clamps the files' own times).
option(TALVIR_REPRODUCIBLE "Leave the build's folder and time out of what it builds" OFF)
if(TALVIR_REPRODUCIBLE)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -Wdate-time)
  cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" NORMALIZE binary_inside)
  if(NOT binary_inside)
    add_compile_options(-ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  endif()
endif()

# The web engine's pkg-config flags export every symbol of a program that
# links it (for modules that look up the program's own functions by name,
# which ours never does): thousands of names the dynamic linker lays out and
# searches at every start, and pages of the program kept in memory for them.
# A version script keeps them inside the program whatever the flags' order.
# Not under the sanitizers: their runtime inside the program must export its
# stand-ins for the C library's functions to every library.
function(talvir_program_symbols_private target)
  if(TALVIR_SANITIZE)
    return()
  endif()
  set(script ${CMAKE_BINARY_DIR}/program-symbols-private.map)
  if(NOT EXISTS ${script})
    file(WRITE ${script} "{ local: *; };\n")
  endif()
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# Compile options of the tests' own files only (not of the libraries they test).
set(TALVIR_TEST_FLAGS "" CACHE STRING "Extra compile options of the test programs' own files")

option(TALVIR_PCH "Precompile the headers most files of a target parse" ON)
# OFF: only the standard library, fmt, JSON and GoogleTest are precompiled, not
# the folders' own headers. GCC's precompiled bridge is large to write and
# read and costs more than it saves; the shared ones, written once or twice
# for the whole tree, save more than they cost.
option(TALVIR_PCH_FOLDERS "Precompile the folders' own headers as well" ON)

# A target's files compiled in batches, one compiler run each: most of a file's
# time goes into the headers and the instantiations every file of a target
# repeats (the bridge's variants above all), once per batch instead of once per
# file. Set here, before any folder is added, so that every target gets it.
option(TALVIR_UNITY "Compile each target's sources in batches (unity build)" OFF)
set(TALVIR_UNITY_BATCH 8 CACHE STRING "Files per batch of a unity build")
if(TALVIR_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TALVIR_UNITY_BATCH})
  # GCC takes a batch's files for headers and warns of their classes that use
  # the anonymous namespace, which in a source file is what it is for. C
  # knows no such warning and refuses the option (the bench's bare window).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND TALVIR_COMMON_FLAGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

# The batches CMake writes include their files by absolute path, so that the
# same tree in another folder compiles other texts and a compiler cache
# serves it nothing. TALVIR_UNITY_RELATIVE makes the batches here instead,
# the same way (a target's C++ files in their order, TALVIR_UNITY_BATCH to a
# batch), each file named from the tree's top: the compiler reads the same
# files and, with the build's folder mapped out, writes the same objects.
# Files with flags of their own, and those the build generates, are compiled
# alone, as CMake leaves them.
option(TALVIR_UNITY_RELATIVE "Write the unity batches with files named from the tree's top" OFF)
# The lines gathered so far as target t's next batch (a macro: it works on
# the caller's variables).
macro(talvir_unity_write_batch)
  list(LENGTH batches i)
  set(batch ${CMAKE_BINARY_DIR}/unity/${t}/batch_${i}.cc)
  file(CONFIGURE OUTPUT ${batch} CONTENT "${lines}" @ONLY)
  list(APPEND batches ${batch})
  set(lines "")
  set(count 0)
endmacro()
function(talvir_relative_unity dir)
  if(NOT TALVIR_UNITY OR NOT TALVIR_UNITY_RELATIVE)
    return()
  endif()
  talvir_targets_under(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(unity ${t} UNITY_BUILD)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$" OR NOT unity)
      continue()
    endif()
    get_target_property(tdir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    set(batched "")
    set(lines "")
    set(batches "")
    set(count 0)
    foreach(src ${srcs})
      if(NOT src MATCHES "\\.(cc|cpp|cxx)$" OR src MATCHES "^\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${tdir} NORMALIZE OUTPUT_VARIABLE path)
      cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE inside)
      cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE generated)
      if(NOT inside OR generated)
        continue()
      endif()
      # A file another target of the same folder batched before is marked
      # header-only by it; it is still this target's to compile.
      set(props SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_property(marked GLOBAL PROPERTY TALVIR_UNITY_BATCHED)
      if(NOT "${tdir}|${path}" IN_LIST marked)
        list(APPEND props HEADER_FILE_ONLY)
      endif()
      set(own "")
      foreach(prop ${props})
        get_source_file_property(value ${path} TARGET_DIRECTORY ${t} ${prop})
        if(value)
          set(own TRUE)
        endif()
      endforeach()
      if(own)
        continue()
      endif()
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
      list(APPEND batched ${path})
      string(APPEND lines "#include \"${rel}\"\n")
      math(EXPR count "${count} + 1")
      if(count EQUAL TALVIR_UNITY_BATCH)
        talvir_unity_write_batch()
      endif()
    endforeach()
    if(count GREATER 0)
      talvir_unity_write_batch()
    endif()
    if(NOT batches)
      continue()
    endif()
    set_source_files_properties(${batched} TARGET_DIRECTORY ${t} PROPERTIES HEADER_FILE_ONLY ON)
    foreach(path ${batched})
      set_property(GLOBAL APPEND PROPERTY TALVIR_UNITY_BATCHED "${tdir}|${path}")
    endforeach()
    set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
    target_sources(${t} PRIVATE ${batches})
    target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR})
  endforeach()
endfunction()

# Most of a file's compile time goes into parsing the headers its target names
# with PCH (the core's bridge, with its variants; GoogleTest for the tests),
# again for every batch. Each set of headers is precompiled once for the whole
# tree, by a holder built with the flags and the include paths of the first
# target that asks for it, and the targets with the same set and flags reuse
# it: the core's libraries, each one batch, no longer precompile the bridge
# each for itself.
# Whether a target links fmt, itself or through what it links: fmt's headers
# read FMT_SHARED, which comes with it, and GCC refuses a precompiled header
# made with that macro where it is not defined (clang would keep it).
function(talvir_links_fmt target out)
  get_property(known GLOBAL PROPERTY talvir_links_fmt_${target} SET)
  if(known)
    get_property(found GLOBAL PROPERTY talvir_links_fmt_${target})
    set(${out} ${found} PARENT_SCOPE)
    return()
  endif()
  set(found FALSE)
  get_target_property(imported ${target} IMPORTED)
  get_target_property(type ${target} TYPE)
  set(deps "")
  if(NOT imported)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND deps ${iface})
    endif()
  endif()
  foreach(d ${deps})
    if(d MATCHES "^fmt::")
      set(found TRUE)
      break()
    endif()
    if(TARGET ${d})
      talvir_links_fmt(${d} sub)
      if(sub)
        set(found TRUE)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY talvir_links_fmt_${target} ${found})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(talvir_precompile_with target libs)
  if(NOT TALVIR_PCH OR NOT ARGN)
    return()
  endif()
  talvir_links_fmt(${target} fmt)
  if(fmt)
    list(APPEND libs fmt::fmt)
  endif()
  set(headers ${ARGN})
  if(NOT TALVIR_PCH_FOLDERS)
    list(FILTER headers INCLUDE REGEX "^<g(test|mock)/")
    list(APPEND headers ${TALVIR_COMMON_PCH})
  endif()
  get_target_property(opts ${target} COMPILE_OPTIONS)
  if(NOT opts)
    set(opts "")
  endif()
  # Named by what it is, not by where the tree is, so that a copy of the tree
  # elsewhere names (and, through a compiler cache, reuses) the same holders.
  set(where "${headers}|${opts}")
  string(REPLACE "${CMAKE_BINARY_DIR}" "<build>" where "${where}")
  string(REPLACE "${CMAKE_SOURCE_DIR}" "<source>" where "${where}")
  string(MD5 key "${where}|fmt=${fmt}")
  set(holder talvir_pch_${key})
  if(NOT TARGET ${holder})
    set(src ${CMAKE_BINARY_DIR}/pch/${key}.cc)
    file(CONFIGURE OUTPUT ${src} CONTENT "")
    add_library(${holder} OBJECT ${src})
    set_target_properties(${holder} PROPERTIES UNITY_BUILD OFF)
    target_compile_options(${holder} PRIVATE ${opts})
    target_link_libraries(${holder} PRIVATE ${libs})
    target_precompile_headers(${holder} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# The standard library, fmt and JSON: what nearly every file parses before a
# line of its own, and the most of a batch's parse that has no headers of its
# folder precompiled. Every target's precompiled header starts with them.
set(TALVIR_COMMON_PCH
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <utility> <variant> <vector> <fmt/format.h> <nlohmann/json.hpp>)

# A library's own headers: its holder takes the include paths of what the
# library links (linking the library itself would make it wait for itself).
# Made once every target exists (talvir_precompile_deferred), in the order
# asked, so that the coverage counters a fuzzer's libraries get at the end
# are among the flags a holder is made for.
function(talvir_precompile target)
  set_target_properties(${target} PROPERTIES TALVIR_PCH_HEADERS "${ARGN}")
  set_property(GLOBAL APPEND PROPERTY TALVIR_PCH_DEFERRED ${target})
  # The holder is made at the top, where a folder's own imported targets
  # (pkg-config's) are seen only once they are global; a folder may make
  # them so itself.
  get_target_property(libs ${target} LINK_LIBRARIES)
  foreach(lib ${libs})
    if(NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(global ${lib} IMPORTED_GLOBAL)
    get_target_property(dir ${lib} SOURCE_DIR)
    if(imported AND NOT global AND dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
      set_target_properties(${lib} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
  endforeach()
endfunction()

function(talvir_precompile_deferred)
  get_property(targets GLOBAL PROPERTY TALVIR_PCH_DEFERRED)
  foreach(target ${targets})
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      set(libs "")
    endif()
    get_target_property(headers ${target} TALVIR_PCH_HEADERS)
    talvir_precompile_with(${target} "${libs}" ${headers})
  endforeach()
endfunction()

# A test binary's: the library under test, and GoogleTest.
function(talvir_precompile_shared target lib)
  talvir_precompile_with(${target} "${lib};GTest::gmock;GTest::gtest;Threads::Threads" ${ARGN})
endfunction()

# The targets of `dir` and of every folder under it, each folder's before its
# subfolders'.
function(talvir_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    talvir_targets_under(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every C++ target under `dir` that precompiles nothing of its own (the tools,
# the fuzzers, the benchmarks, the tests outside a module) reuses the shared
# headers, with GoogleTest's where it links it. Targets with C files are left
# alone: the holders precompile for C++ only.
function(talvir_precompile_rest dir)
  if(NOT TALVIR_PCH)
    return()
  endif()
  talvir_targets_under(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$" OR t MATCHES "^talvir_pch_")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(srcs ${t} SOURCES)
    if(own OR reused OR NOT srcs)
      continue()
    endif()
    list(FILTER srcs INCLUDE REGEX "\\.(c|cc|cpp|cxx)$")
    set(cxx FALSE)
    set(c FALSE)
    foreach(s ${srcs})
      if(s MATCHES "\\.c$")
        set(c TRUE)
      else()
        set(cxx TRUE)
      endif()
    endforeach()
    if(c OR NOT cxx)
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs MATCHES "GTest::")
      talvir_precompile_with(${t} "GTest::gmock;GTest::gtest;Threads::Threads;nlohmann_json::nlohmann_json"
        <gtest/gtest.h> <gmock/gmock.h> ${TALVIR_COMMON_PCH})
    else()
      talvir_precompile_with(${t} "nlohmann_json::nlohmann_json" ${TALVIR_COMMON_PCH})
    endif()
  endforeach()
endfunction()

# talvir_module(<name> [DEPS libs...] [TEST_DEPS libs...] [TEST_PREFIX text] [PCH headers...] [COST n] [SERIAL])
# Sources: every *.cc in the calling folder except *_test.cc, *_fuzz.cc, *_bench.cc.
# Tests: every *_test.cc, linked into <name>_test and registered with ctest
# (their names after TEST_PREFIX, so that `ctest -R` can pick a folder).
# COST: a folder whose tests take many seconds each; ctest starts the costliest
# first, so that a long test does not begin last and run on alone (a clean
# tree has no timings of earlier runs to order by).
# SERIAL: tests that time the program on the wall clock; ctest runs each alone,
# so that the load of the other tests does not count in its seconds.
function(talvir_module name)
  cmake_parse_arguments(M "SERIAL;ALONE" "TEST_PREFIX;COST" "DEPS;TEST_DEPS;PCH" ${ARGN})
  if(NOT M_COST)
    set(M_COST 0)
  endif()
  set(pch "")
  foreach(h ${M_PCH})
    list(APPEND pch ${CMAKE_SOURCE_DIR}/${h})
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB fuzz CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  file(GLOB bench CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  list(REMOVE_ITEM srcs ${tests} ${fuzz} ${bench} "")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${name} PRIVATE ${TALVIR_COMMON_FLAGS})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    set_property(GLOBAL APPEND PROPERTY TALVIR_LIBRARIES ${name})
    talvir_precompile(${name} ${TALVIR_COMMON_PCH} ${pch})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${TALVIR_COMMON_FLAGS} ${TALVIR_TEST_FLAGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    talvir_precompile_shared(${name}_test ${name} <gtest/gtest.h> <gmock/gmock.h> ${TALVIR_COMMON_PCH} ${pch})
    # Failure reports of a test run go to no endpoint unless a test names one.
    # The library's name as a label, so that `ctest -L` can pick libraries
    # in a tree that built only some of the tests.
    set(serial "")
    if(M_SERIAL)
      set(serial RUN_SERIAL TRUE)
    endif()
    # Tests of seconds each, which kill, cut or time programs, run one to a
    # process (ALONE): ctest spreads them over the cores and times each.
    if(M_ALONE)
      gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST TEST_PREFIX "${M_TEST_PREFIX}"
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES TIMEOUT ${TALVIR_TEST_TIMEOUT} LABELS ${name} COST ${M_COST} ${serial}
        ENVIRONMENT "TALVIR_FAILURE_ENDPOINT=off")
    else()
      talvir_test_groups(${name}_test "${M_TEST_PREFIX}" LABELS ${name} COST ${M_COST} ${serial}
        ENVIRONMENT "TALVIR_FAILURE_ENDPOINT=off")
    endif()
  endif()
  if(TALVIR_FUZZ)
    foreach(f ${fuzz})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${fname} PRIVATE ${name})
      set_property(GLOBAL APPEND PROPERTY TALVIR_FUZZERS ${fname})
    endforeach()
  endif()
  if(TALVIR_BENCH)
    foreach(b ${bench})
      get_filename_component(bname ${b} NAME_WE)
      add_executable(${bname} ${b})
      target_compile_options(${bname} PRIVATE ${TALVIR_COMMON_FLAGS})
      target_link_libraries(${bname} PRIVATE ${name} ${M_TEST_DEPS} benchmark::benchmark_main)
      talvir_bench_smoke(${bname})
    endforeach()
  endif()
endfunction()

# A test binary's tests as ctest tests of up to TALVIR_TEST_GROUP tests each,
# one process a group (cmake/test_groups.cmake); the properties that follow
# are set on every group, and a hang guard of TALVIR_TEST_TIMEOUT for each
# of its tests.
set(TALVIR_TEST_GROUP 8 CACHE STRING "Tests run in one process")
function(talvir_test_groups target prefix)
  set(props "")
  foreach(word IN LISTS ARGN)
    string(APPEND props " [=[${word}]=]")
  endforeach()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(bin [==[$<TARGET_FILE:${target}>]==])
set(out [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake]==])
set(prefix [==[${prefix}]==])
set(group_size ${TALVIR_TEST_GROUP})
set(timeout_each ${TALVIR_TEST_TIMEOUT})
set(self [==[${include_file}]==])
set(workdir [==[${CMAKE_SOURCE_DIR}]==])
set(props [==[${props}]==])
include([==[${CMAKE_SOURCE_DIR}/cmake/test_groups.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Every GoogleTest program under `dir` links the exit check.
function(talvir_link_exit_check dir)
  talvir_targets_under(${dir} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs MATCHES "GTest::")
        target_link_libraries(${t} PRIVATE talvir_test_exit_check)
      endif()
    endif()
  endforeach()
endfunction()

# Every benchmark program also runs once, briefly, under ctest (label bench):
# one that no longer builds, crashes or measures nothing fails the tests.
function(talvir_bench_smoke target)
  add_test(NAME bench/${target} COMMAND ${CMAKE_SOURCE_DIR}/bench/smoke.sh $<TARGET_FILE:${target}>
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(bench/${target} PROPERTIES LABELS bench TIMEOUT 300
    ENVIRONMENT "TALVIR_FAILURE_ENDPOINT=off")
endfunction()

# The fuzzers learn which inputs are new from the coverage of the code they
# call, which is in the libraries: without it they only ever see their own
# file. Every library of the project that a fuzzer links, directly or through
# another, gets the counters (a decoder's work done below it, in a JSON
# reader, an id or a URL check, counts too); the others do without, since the
# counters make a library half as slow again to compile and its tests slower
# to run. Whatever links an instrumented library takes the counters'
# stand-ins with it (the sanitizers' runtime, or a no-op one where there is
# none). Called before the libraries' precompiled headers are made.
function(talvir_instrument_fuzzed)
  get_property(fuzzers GLOBAL PROPERTY TALVIR_FUZZERS)
  get_property(libraries GLOBAL PROPERTY TALVIR_LIBRARIES)
  set(seen "")
  set(queue ${fuzzers})
  while(queue)
    list(POP_FRONT queue t)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(deps ${t} ${prop})
      if(NOT deps)
        continue()
      endif()
      foreach(d ${deps})
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" d "${d}")
        if(NOT TARGET ${d} OR d IN_LIST seen)
          continue()
        endif()
        get_target_property(imported ${d} IMPORTED)
        get_target_property(aliased ${d} ALIASED_TARGET)
        get_target_property(dir ${d} SOURCE_DIR)
        if(imported OR aliased OR NOT dir MATCHES "^${CMAKE_SOURCE_DIR}")
          continue()
        endif()
        list(APPEND seen ${d})
        list(APPEND queue ${d})
        get_target_property(type ${d} TYPE)
        if(type STREQUAL "STATIC_LIBRARY" AND NOT d IN_LIST libraries)
          message(FATAL_ERROR "${d}: a fuzzer links it, but it is no library of talvir_module to instrument")
        endif()
      endforeach()
    endforeach()
  endwhile()
  foreach(lib ${seen})
    if(lib IN_LIST libraries)
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
      target_link_options(${lib} INTERFACE -fsanitize=fuzzer-no-link)
    endif()
  endforeach()
endfunction()
