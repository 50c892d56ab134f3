# morvane_test(NAME SOURCES a_test.cpp ... LIBS lib ... [LOCKS name ...] [LABELS label ...])
#
# One GoogleTest executable; each test case becomes its own CTest test, so process-wide
# state (status, engine handle, logger) never leaks between cases. LOCKS names shared
# resources (the engine port, the single-instance socket) that CTest must not hand to two
# tests at once.
function(morvane_test name)
  if(NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LOCKS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    MORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT 600)
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
