# The libcurl table's typed setopt and getinfo: the client's kind of calls
# compile, and a value of the wrong type for an option does not. Each case is
# an object library left out of the build, which its test builds.
set(curl_option_cases
  CASE_NONE
  CASE_STRING_FOR_LONG
  CASE_LONG_FOR_STRING
  CASE_BOOL_FOR_LONG
  CASE_INT_FOR_LONG_BY_POINTER
  CASE_WRONG_CALLBACK
  CASE_EASY_OPTION_ON_MULTI
  CASE_UNLISTED_OPTION)
foreach(case ${curl_option_cases})
  string(TOLOWER "curl_option_types_${case}" target)
  add_library(${target} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/compile/curl_option_types.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${target} PRIVATE ${case})
  add_test(NAME ${target} COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
  # Builds in one tree, one at a time.
  set_tests_properties(${target} PROPERTIES RESOURCE_LOCK curl_option_types)
  if(NOT case STREQUAL "CASE_NONE")
    set_tests_properties(${target} PROPERTIES WILL_FAIL TRUE)
  endif()
endforeach()
