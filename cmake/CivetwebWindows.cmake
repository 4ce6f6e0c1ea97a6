# The HTTP library of the metrics endpoint for the Windows build: Debian has no MinGW
# build of civetweb, so its source package (the version pinned in civetweb-debian.pin,
# checked against the SHA-256 sums there) is fetched from the Debian mirror apt uses,
# unpacked into the build folder with Debian's patches and compiled by the cross
# compiler as a static library, apb_civetweb. Without the source (no network, a
# checksum that differs) the build goes on without metrics, said once here; the
# endpoint's stand-in then fails to start with a reason (platform/CMakeLists.txt).
# APB_WINDOWS_METRICS=OFF leaves it out without trying.
option(APB_WINDOWS_METRICS "Windows build: the metrics endpoint on civetweb from Debian's source" ON)
set(APB_CIVETWEB_PIN ${PROJECT_SOURCE_DIR}/cmake/civetweb-debian.pin)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${APB_CIVETWEB_PIN})
if(APB_WINDOWS_METRICS)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  set(civetwebTree "")
  if(Python3_Interpreter_FOUND)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/lib/fetch_debian_source.py
              ${APB_CIVETWEB_PIN} ${CMAKE_BINARY_DIR}/civetweb-source
      OUTPUT_VARIABLE civetwebTree ERROR_VARIABLE civetwebError RESULT_VARIABLE civetwebResult
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
    if(NOT civetwebResult EQUAL 0)
      set(civetwebTree "")
    endif()
  else()
    set(civetwebError "no python3 to fetch it with")
  endif()
  if(civetwebTree STREQUAL "" OR NOT EXISTS ${civetwebTree}/src/civetweb.c)
    message(WARNING "Windows build WITHOUT metrics: civetweb's Debian source could not be had (${civetwebError})")
  else()
    # What the endpoint uses: HTTP over IPv4 and IPv6. No TLS, CGI, file serving or
    # caching of files; warnings are civetweb's own business.
    add_library(apb_civetweb STATIC ${civetwebTree}/src/civetweb.c)
    target_compile_definitions(apb_civetweb PRIVATE NO_SSL NO_CGI NO_FILES NO_CACHING USE_IPV6)
    target_compile_options(apb_civetweb PRIVATE -w)
    target_include_directories(apb_civetweb SYSTEM PUBLIC ${civetwebTree}/include)
    target_link_libraries(apb_civetweb PUBLIC ws2_32)
    file(STRINGS ${APB_CIVETWEB_PIN} civetwebVersion REGEX "^version ")
    message(STATUS "metrics endpoint on civetweb (Debian ${civetwebVersion})")
  endif()
endif()
