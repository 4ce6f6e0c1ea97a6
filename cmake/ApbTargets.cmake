# Helpers shared by every subsystem's CMakeLists.txt.
#
# Headers are included as "<folder>/<Header>.h", but the repository root is on no
# include path. Each subsystem folder's headers are staged in the build tree as links
# to the sources, in two sets:
#   <build>/include/<folder>/all/<folder>/     every header of the folder;
#   <build>/include/<folder>/public/<folder>/  the headers its library declares public.
# A library compiles with its own all/ set and hands only its public/ set to what links
# it, so a header internal to a subsystem, or one of a subsystem the target does not
# link (a higher layer), is not found: a wrong include fails to compile. The programs
# of a folder and the tests in tests/<folder>/ see the folder's all/ set.

# Links (or, where the file system has none, copies) the given headers of <folder>
# into <dir>/<folder>/, replacing whatever an earlier configuration left there.
function(_apb_stage_headers dir folder)
  file(REMOVE_RECURSE ${dir}/${folder})
  file(MAKE_DIRECTORY ${dir}/${folder})
  foreach(header ${ARGN})
    get_filename_component(header_name ${header} NAME)
    set(source ${PROJECT_SOURCE_DIR}/${folder}/${header_name})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${folder}: no header ${header_name} to stage")
    endif()
    file(CREATE_LINK ${source} ${dir}/${folder}/${header_name} SYMBOLIC COPY_ON_ERROR)
    if(NOT IS_SYMLINK ${dir}/${folder}/${header_name})
      # A copy goes stale when the header changes: configure again then.
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    endif()
  endforeach()
endfunction()

# The folder of the current CMakeLists.txt relative to the repository root.
function(_apb_current_folder out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${folder} PARENT_SCOPE)
endfunction()

# Stages every header of <folder> once per configuration; returns the include root.
function(_apb_all_headers folder out)
  set(root ${CMAKE_BINARY_DIR}/include/${folder}/all)
  get_property(staged GLOBAL PROPERTY APB_STAGED_${folder})
  if(NOT staged)
    file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.h)
    _apb_stage_headers(${root} ${folder} ${headers})
    set_property(GLOBAL PROPERTY APB_STAGED_${folder} TRUE)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# apb_internal_headers(<target> <folder>...): lets a target that is not the folder's
# library (a test or fuzz target of that subsystem) include all of the folder's headers.
function(apb_internal_headers target)
  foreach(folder ${ARGN})
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "${target}: no subsystem folder ${folder}")
    endif()
    _apb_all_headers(${folder} root)
    target_include_directories(${target} PRIVATE ${root})
  endforeach()
endfunction()

# apb_library(<name> SOURCES ... DEPS ... [PUBLIC_HEADERS ...]): the subsystem library
# of the current folder. PUBLIC_HEADERS names the headers (file names in the folder)
# that other subsystems may include; a public header may include only public headers.
function(apb_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_HEADERS" ${ARGN})
  _apb_current_folder(folder)
  add_library(${name} STATIC ${A_SOURCES})
  _apb_all_headers(${folder} all_root)
  set(public_root ${CMAKE_BINARY_DIR}/include/${folder}/public)
  _apb_stage_headers(${public_root} ${folder} ${A_PUBLIC_HEADERS})
  target_include_directories(${name} PRIVATE ${all_root} INTERFACE ${public_root})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads PRIVATE apb_warnings)
endfunction()

# apb_executable(<name> SOURCES ... DEPS ...): a program, landing in <build>/bin; it
# sees all headers of its own folder.
function(apb_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  _apb_current_folder(folder)
  add_executable(${name} ${A_SOURCES})
  apb_internal_headers(${name} ${folder})
  target_link_libraries(${name} PRIVATE ${A_DEPS} apb_warnings)
endfunction()

# apb_test(<name> SOURCES ... DEPS ... [LABELS ...] [SERIAL] [FAST [SLOW <pattern>...]]):
# a GoogleTest executable whose cases ctest runs one by one (so `ctest -j` spreads them
# over the cores). SERIAL marks cases that must not run beside others (fixed ports,
# heavy load). A test in tests/<folder>/ sees all headers of <folder>.
#
# FAST puts the program's cases in the inner loop (`ctest -L fast`, scripts/check): a
# program whose cases need no database and no Wine and each end within seconds. SLOW
# names the cases of such a program that stay out of it, as GoogleTest filter patterns
# (kill loops, long model runs, waits for a timeout); every other case, a new one too,
# is fast. The cases of a cross build (the Windows one runs them under Wine) are never fast.
function(apb_test name)
  cmake_parse_arguments(A "SERIAL;FAST" "TIMEOUT" "SOURCES;DEPS;LABELS;SLOW" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main apb_warnings)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
    apb_internal_headers(${name} ${folder})
  endif()
  if(A_FAST AND (A_LABELS OR A_SERIAL))
    message(FATAL_ERROR "${name}: a FAST program takes no other labels and does not run SERIAL")
  endif()
  if(A_SLOW AND NOT A_FAST)
    message(FATAL_ERROR "${name}: SLOW names cases of a FAST program")
  endif()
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
  if(NOT A_FAST OR CMAKE_CROSSCOMPILING)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
  elseif(NOT A_SLOW)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props} LABELS fast)
  else()
    list(JOIN A_SLOW ":" slow)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${slow}" PROPERTIES ${props} LABELS fast)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${slow}" PROPERTIES ${props})
  endif()
endfunction()
