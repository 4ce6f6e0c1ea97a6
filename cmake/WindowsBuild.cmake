# The Windows build, cross-compiled with MinGW-w64 (see mingw-w64-x86_64.cmake) and
# tested under Wine (scripts/test-windows). It builds every subsystem, each with the
# Windows halves of platform/win/ where its system calls differ: platform (tick,
# clock, computer name, files, sockets on Winsock 2, the service framework, the
# control pipe, the event log), common, the core, the database and exchange code (the
# client DLL loaded by name), the service module and the three programs, and their
# tests.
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

# apb_version_resource(<program> <description>): the version resource Explorer's
# Details tab, installers and inventories read (FileVersion and ProductVersion from
# project(VERSION), the program's names) and its manifest (cmake/windows/), compiled
# with windres into the program.
function(apb_version_resource target description)
  set(APB_RC_NAME ${target})
  set(APB_RC_DESCRIPTION "${description}")
  set(APB_RC_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/Program.manifest)
  set(parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
  list(LENGTH parts n)
  while(n LESS 4)
    list(APPEND parts 0)
    math(EXPR n "${n} + 1")
  endwhile()
  list(JOIN parts "," APB_RC_VERSION_COMMAS)
  set(dir ${CMAKE_BINARY_DIR}/version-resources)
  set(rc ${dir}/${target}.rc)
  set(object ${dir}/${target}.rc.o)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/VersionInfo.rc.in ${rc} @ONLY)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_RC_COMPILER} -i ${rc} -o ${object}
    DEPENDS ${rc} ${APB_RC_MANIFEST}
    COMMENT "Version resource and manifest of ${target}")
  add_custom_target(${target}_version_resource DEPENDS ${object})
  add_dependencies(${target} ${target}_version_resource)
  target_link_libraries(${target} PRIVATE ${object})
endfunction()

# The metrics endpoint's HTTP library, when its source can be had (apb_civetweb).
include(cmake/CivetwebWindows.cmake)

foreach(sub platform common apb)
  add_subdirectory(${sub})
endforeach()
# The database and exchange code: the client DLL is loaded by name at run time.
foreach(sub dbapi exchange database)
  add_subdirectory(${sub})
endforeach()
# The service module, once the database code and the service framework build here.
# nlohmann/json (its status report) is header-only: Debian's headers, staged alone so
# that no other header of the build machine is on the cross compiler's path.
get_target_property(APB_PLATFORM_SOURCE_LIST apb_platform SOURCES)
if(TARGET apb_database AND "Service.cpp" IN_LIST APB_PLATFORM_SOURCE_LIST)
  set(APB_WINDOWS_SERVICE ON)
  set(APB_NLOHMANN_INCLUDE ${CMAKE_BINARY_DIR}/include/nlohmann-json)
  file(MAKE_DIRECTORY ${APB_NLOHMANN_INCLUDE})
  file(CREATE_LINK /usr/include/nlohmann ${APB_NLOHMANN_INCLUDE}/nlohmann SYMBOLIC)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${APB_NLOHMANN_INCLUDE})
  add_subdirectory(service)
else()
  message(STATUS "service module left out of the Windows build: no database code or service framework for Windows")
endif()
# The server program joins once the folders it links build for Windows.
if(TARGET apb_service)
  add_subdirectory(app)
endif()
add_subdirectory(tools)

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
  # The blocking loopback TCP client of the socket and service tests, on Winsock.
  add_library(apb_test_loopback STATIC tests/support/LoopbackClient.cpp tests/support/HttpClient.cpp)
  target_include_directories(apb_test_loopback PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(apb_test_loopback PUBLIC ws2_32 PRIVATE apb_common apb_warnings)

  # The POSIX calls the tests use to set up (setenv, mkdtemp, pipe), on the C runtime.
  add_compile_options(-include ${PROJECT_SOURCE_DIR}/tests/support/win/PosixForTests.h)
  # Temporary folders, whole files and the line protocol over loopback: the state file
  # tests of apb and the service tests.
  add_library(apb_test_service_support STATIC tests/support/ChildProcess.cpp tests/support/ProtocolClient.cpp)
  target_include_directories(apb_test_service_support PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(apb_test_service_support PUBLIC apb_test_loopback apb_core PRIVATE apb_warnings)
  foreach(sub platform common apb)
    add_subdirectory(tests/${sub})
  endforeach()

  # The database tests: what needs a client library skips without one (no InterBase
  # or Firebird under Wine); settings files, frames and code pages run.
  add_library(apb_dbtest_env STATIC tests/support/FbTestEnv.cpp tests/support/DemoExchange.cpp
                                    tests/support/win/RunScriptWin.cpp)
  target_include_directories(apb_dbtest_env PUBLIC ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(apb_dbtest_env PRIVATE APB_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(apb_dbtest_env PUBLIC apb_dbapi GTest::gtest PRIVATE apb_warnings)
  foreach(sub dbapi exchange database)
    add_subdirectory(tests/${sub})
  endforeach()
  if(APB_WINDOWS_SERVICE)
    # The real service module as a program configured without a database (this
    # computer, a given port): the exchange and the stop by Ctrl-C in scripts/test-windows,
    # and the service installed under the service manager in service_tests.
    add_executable(apb-service-harness tests/support/ServiceHarness.cpp)
    target_link_libraries(apb-service-harness PRIVATE apb_service apb_warnings)
    add_subdirectory(tests/service)
    add_subdirectory(tests/tools)
    # The programs' version resources and manifests, and apb-server's help.
    add_subdirectory(tests/app)
  endif()
endif()
