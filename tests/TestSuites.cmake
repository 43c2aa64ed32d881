# Read by ctest before it runs anything: one ctest test per gtest suite of a
# test program, each starting the program once with a filter for its suite.
# A sanitizer-built program costs most of a second to start, so a process per
# test would spend more time starting than testing. The suites are listed
# again only when the program, or what says how to list them, is newer than
# the last list.
#
# Set by the including file (VK_SETTINGS): VK_PROGRAM, VK_PREFIX (the ctest name prefix and
# label), VK_LIST (where the list is kept), VK_PROPERTIES (for every suite)
# and VK_ALONE / VK_ALONE_PROPERTIES (suites needing the machine's cores).

if(NOT EXISTS "${VK_PROGRAM}")
  add_test("${VK_PREFIX}.NOT_BUILT" "${VK_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${VK_LIST}" OR "${VK_PROGRAM}" IS_NEWER_THAN "${VK_LIST}"
   OR "${VK_SETTINGS}" IS_NEWER_THAN "${VK_LIST}" OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${VK_LIST}")
  execute_process(COMMAND "${VK_PROGRAM}" --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    # Named after the program, so the failure shows in the run with its output.
    file(REMOVE "${VK_LIST}")
    add_test("${VK_PREFIX}.LIST_FAILED" "${VK_PROGRAM}" --gtest_list_tests)
    set_tests_properties("${VK_PREFIX}.LIST_FAILED" PROPERTIES LABELS "${VK_PREFIX}")
    return()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  foreach(line IN LISTS lines)
    # A suite line has no indent and ends in '.', before any "# TypeParam" note;
    # test lines are indented, and gtest_main's own banner ends otherwise.
    string(REGEX REPLACE " +#.*" "" line "${line}")
    if(NOT line MATCHES "^([^ ]+)\\.$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(name "${VK_PREFIX}.${suite}")
    string(APPEND content "add_test([==[${name}]==] [==[${VK_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND content "set_tests_properties([==[${name}]==] PROPERTIES LABELS [==[${VK_PREFIX}]==] ${VK_PROPERTIES})\n")
    list(FIND VK_ALONE "${suite}" alone)
    if(alone GREATER -1)
      string(APPEND content "set_tests_properties([==[${name}]==] PROPERTIES ${VK_ALONE_PROPERTIES})\n")
    endif()
  endforeach()
  file(WRITE "${VK_LIST}" "${content}")
endif()

include("${VK_LIST}")
