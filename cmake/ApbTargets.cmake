# Helpers shared by every subsystem's CMakeLists.txt.

# apb_library(<name> SOURCES ... DEPS ...): a subsystem library whose headers are
# included as "<folder>/<Header>.h" from the repository root.
function(apb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE apb_warnings)
endfunction()

# apb_executable(<name> SOURCES ... DEPS ...): a program, landing in <build>/bin.
function(apb_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} apb_warnings)
endfunction()

# apb_test(<name> SOURCES ... DEPS ... [LABELS ...] [SERIAL]): a GoogleTest executable
# whose cases ctest runs one by one (so `ctest -j` spreads them over the cores).
# SERIAL marks cases that must not run beside others (fixed ports, heavy load).
function(apb_test name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main apb_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()
