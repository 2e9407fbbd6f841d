# Runs at ctest time, included from a folder's CTestTestfile (see
# talvir_test_groups in talvir.cmake): lists the binary's tests and adds one
# ctest test for each run of up to TALVIR_TEST_GROUP of them, in the binary's
# order, named by the filter that runs them. Starting a sanitized test binary costs
# about half a second of CPU (its relocations, the sanitizers' set-up, the
# leak check at exit): one process for each of some 1,700 tests cost two busy
# cores minutes. The listing is kept until the binary changes.
#
# Set by the including file: bin, out, prefix, group_size, timeout_each,
# workdir, props, self (that file).
if(NOT EXISTS "${bin}")
  add_test("${prefix}NOT_BUILT" "${bin}")
  return()
endif()
if(NOT EXISTS "${out}" OR "${bin}" IS_NEWER_THAN "${out}" OR "${self}" IS_NEWER_THAN "${out}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${out}")
  execute_process(COMMAND "${bin}" --gtest_list_tests WORKING_DIRECTORY "${workdir}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(WARNING "${bin} --gtest_list_tests failed (${rc}): ${listing_err}")
    add_test("${prefix}LIST_FAILED" "${bin}" --gtest_list_tests)
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  set(group "")
  set(count 0)
  # A group ends at its size, or when its filter grows long (ctest prints the
  # name on every line about it).
  macro(flush_group)
    if(NOT group STREQUAL "")
      string(APPEND script "add_test([==[${prefix}${group}]==] [==[${bin}]==] [==[--gtest_filter=${group}]==])\n")
      math(EXPR timeout "${count} * ${timeout_each}")
      string(APPEND script "set_tests_properties([==[${prefix}${group}]==] PROPERTIES WORKING_DIRECTORY [==[${workdir}]==] TIMEOUT ${timeout} ${props})\n")
    endif()
    set(group "")
    set(count 0)
  endmacro()
  foreach(line IN LISTS lines)
    # Parameter values follow a '#': not part of the name.
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line STREQUAL "")
      continue()
    endif()
    if(line MATCHES "^  +(.+)$")
      set(name "${suite}${CMAKE_MATCH_1}")
      if(name MATCHES "(^|\\.)DISABLED_")
        continue()
      endif()
      string(LENGTH "${group}" len)
      if(count GREATER_EQUAL group_size OR len GREATER 240)
        flush_group()
      endif()
      if(group STREQUAL "")
        set(group "${name}")
      else()
        string(APPEND group ":${name}")
      endif()
      math(EXPR count "${count} + 1")
    else()
      set(suite "${line}")
    endif()
  endforeach()
  flush_group()
  file(WRITE "${out}" "${script}")
endif()
include("${out}")
