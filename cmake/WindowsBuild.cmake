# The Windows build, cross-compiled with MinGW-w64 (see mingw-w64-x86_64.cmake) and
# tested under Wine (scripts/test-windows). It builds the subsystems whose system
# calls have a Windows half in platform/win/ so far: platform (tick, clock, computer
# name, executable folder, file system, settings files, thread messages, timers,
# log), common and the core. The sockets, the service framework, the control
# channel, the database client and the programs come next.
include(cmake/ApbTargets.cmake)

# Windows 10 is the oldest target. 64-bit file offsets in the C runtime's stat and
# off_t, as on Linux.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX _FILE_OFFSET_BITS=64)

# apb_event_messages(<program>): links the event log's message table
# (platform/win/EventMessages.mc, compiled with windmc and windres) into a service
# program, whose path INSTALL registers as the event-log source's message file.
find_program(APB_WINDMC NAMES ${APB_MINGW_PREFIX}-windmc REQUIRED)
function(apb_event_messages target)
  set(dir ${CMAKE_BINARY_DIR}/event-messages)
  set(object ${dir}/EventMessages.rc.o)
  if(NOT TARGET apb_event_messages_object)
    add_custom_command(OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${APB_WINDMC} -r ${dir} -h ${dir} ${PROJECT_SOURCE_DIR}/platform/win/EventMessages.mc
      COMMAND ${CMAKE_RC_COMPILER} --include-dir ${dir} -i ${dir}/EventMessages.rc -o ${object}
      DEPENDS ${PROJECT_SOURCE_DIR}/platform/win/EventMessages.mc
      COMMENT "Event log message table")
    add_custom_target(apb_event_messages_object DEPENDS ${object})
  endif()
  add_dependencies(${target} apb_event_messages_object)
  target_link_libraries(${target} PRIVATE ${object})
endfunction()

foreach(sub platform common apb)
  add_subdirectory(${sub})
endforeach()
# The server program joins once the folders it links build for Windows.
if(TARGET apb_service)
  add_subdirectory(app)
endif()

if(APB_BUILD_TESTS)
  enable_testing()
  # GoogleTest from Debian's source package (googletest), built by the cross compiler:
  # the host's libgtest cannot link into a Windows program.
  set(APB_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
  if(NOT EXISTS ${APB_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "no GoogleTest sources in ${APB_GOOGLETEST_SOURCE} (apt-get install googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${APB_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})  # newer GoogleTest makes these itself
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  include(GoogleTest)

  # Test support that builds for Windows: the simulated file system of the durability tests.
  add_library(apb_test_fault_fs STATIC tests/support/FaultFileSystem.cpp)
  target_include_directories(apb_test_fault_fs PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(apb_test_fault_fs PUBLIC apb_platform PRIVATE apb_warnings)

  # The POSIX calls the tests use to set up (setenv, mkdtemp, pipe), on the C runtime.
  add_compile_options(-include ${PROJECT_SOURCE_DIR}/tests/support/win/PosixForTests.h)
  foreach(sub platform common apb)
    add_subdirectory(tests/${sub})
  endforeach()
endif()
