# One CTest test per GoogleTest suite (not per test): each test process
# starts the engine once for a whole suite, which halves the serial suite
# time, while `ctest -R Suite` and `--output-on-failure` work as before.
# The list is read from the built program, as gtest_discover_tests does.
function(add_test_suites target)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}> -DOUTPUT=${list_file}
            -P ${CMAKE_SOURCE_DIR}/cmake/test_suites_list.cmake
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${list_file})
endfunction()
