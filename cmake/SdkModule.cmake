# sdk_library(NAME <lib> DEPS <libs...>): one static library from the *.cpp
# files of the current folder, its folder on the include path.
function(sdk_library)
  cmake_parse_arguments(A "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# Test programs. The test files of a folder are linked into a few programs
# (one per kind of test and per set of CTest properties below) rather than
# one each, and compiled a few files to a unit: most of a test file's build
# time is GoogleTest's headers and templates, which a unit pays once.
# gtest_discover_tests still registers every test with CTest on its own, and
# CTest runs each test alone in its own process, as before.
#
# Rules this gives a test file (each holds today; a file that breaks one
# fails to build, or is put in a program of its own with SDK_TEST_PROGRAM):
# - its names live in its own namespace: the unit wraps each file in a
#   namespace of its own (`sdk_unit_<n>`) after the files' #include lines,
#   hoisted to the top; so a file does not reopen a namespace of a header
#   (it writes `using namespace x;`), includes headers only at the top, and
#   defines no global function that another file declares;
# - the suite names of its TEST_F fixtures are unique within the folder;
# - it changes nothing process-wide at start-up beyond a global test
#   environment: files with an environment share a program only with files
#   of the same environment class.
option(SDK_TEST_UNITY "Compile the test files a few to a unit" ON)
set(SDK_TEST_UNITY_BATCH 16 CACHE STRING "Test files per unit")
# The CTest cost of a test that holds a resource lock (see sdk_test_program).
set(SDK_LOCKED_TEST_COST 1000)

# Tests that bind a fixed port of the host run each in a network namespace
# of its own where one can be made (as root, outside sandboxes that forbid
# it): side by side, instead of one after another under a CTest lock.
set(SDK_NETNS_RUN ${CMAKE_CURRENT_LIST_DIR}/../scripts/netns-run.sh)
get_filename_component(SDK_NETNS_RUN ${SDK_NETNS_RUN} ABSOLUTE)
if(NOT DEFINED CACHE{SDK_TEST_NETNS})
  execute_process(COMMAND ${SDK_NETNS_RUN} true RESULT_VARIABLE netns_rc OUTPUT_QUIET ERROR_QUIET)
  if(netns_rc EQUAL 0)
    set(netns_ok ON)
  else()
    set(netns_ok OFF)
  endif()
  set(SDK_TEST_NETNS ${netns_ok} CACHE BOOL "Run port-bound tests in network namespaces of their own")
endif()
# Kept from the first configure: a tree configured as root and tested as
# another user needs -DSDK_TEST_NETNS=OFF.
message(STATUS "Port-bound tests in network namespaces: ${SDK_TEST_NETNS}")
# sdk_port_test_props(<out-var> <lock>): the CTest properties of a test that
# binds the host's fixed ports named by <lock>.
function(sdk_port_test_props out lock)
  if(SDK_TEST_NETNS)
    set(props "")
  else()
    set(props RESOURCE_LOCK ${lock})
  endif()
  # CTest starts the costliest tests first: these are among the longest, and
  # under a lock their chain then runs beside the rest of the suite instead
  # of after it.
  set(${out} ${props} COST ${SDK_LOCKED_TEST_COST} PARENT_SCOPE)
endfunction()

# The tests' own code: the code under test keeps the flavour's optimisation,
# the tests need neither -O2 nor full debug information (line tables still
# name every frame). Under the address and undefined-behaviour checks GCC
# takes three times as long on GoogleTest's templates at -O1 as at -O0, and
# the undefined-behaviour checks of the tests' own code add a fifth more for
# what the libraries, checked in full, already show.
if(SANITIZE STREQUAL "asan")
  set(SDK_TEST_COPTS -O0 -g1 -fno-sanitize=undefined)
else()
  set(SDK_TEST_COPTS -O1 -g1)
endif()

# _sdk_test_unity(<out-var> <program> <sources...>): writes the units of a
# program (only when their text changed) and names them in <out-var>.
function(_sdk_test_unity out exe)
  set(units "")
  set(batch "")
  set(count 0)
  set(index 0)
  list(LENGTH ARGN total)
  foreach(src IN LISTS ARGN)
    list(APPEND batch ${src})
    math(EXPR count "${count} + 1")
    list(LENGTH batch blen)
    if(blen EQUAL SDK_TEST_UNITY_BATCH OR count EQUAL total)
      set(includes "")
      set(body "")
      foreach(f IN LISTS batch)
        # The file's top-level #include lines come first, in order, once.
        file(STRINGS ${f} lines REGEX "^#[ \t]*(include|if|endif|define)")
        # Its own top-level macros are dropped after it, so they reach no
        # other file (a default under #ifndef may stand for a definition
        # of the command line, which the others keep).
        set(depth 0)
        set(macros "")
        foreach(l IN LISTS lines)
          if(l MATCHES "^#[ \t]*if")
            math(EXPR depth "${depth} + 1")
          elseif(l MATCHES "^#[ \t]*endif")
            math(EXPR depth "${depth} - 1")
          elseif(depth GREATER 0)
          elseif(l MATCHES "^#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
            list(APPEND macros ${CMAKE_MATCH_1})
          elseif(l MATCHES "^#[ \t]*include" AND NOT l IN_LIST includes)
            list(APPEND includes "${l}")
          endif()
        endforeach()
        string(APPEND body "namespace sdk_unit_${index} {\n#include \"${f}\"\n}  // namespace sdk_unit_${index}\n")
        list(REMOVE_DUPLICATES macros)
        foreach(m IN LISTS macros)
          string(APPEND body "#undef ${m}\n")
        endforeach()
        math(EXPR index "${index} + 1")
      endforeach()
      list(JOIN includes "\n" head)
      list(LENGTH units n)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${exe}_unit${n}.cpp)
      set(text "// Generated by cmake/SdkModule.cmake: test files compiled as one unit.\n${head}\n\n${body}")
      set(old "")
      if(EXISTS ${unit})
        file(READ ${unit} old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${unit} "${text}")
      endif()
      list(APPEND units ${unit})
      set(batch "")
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# sdk_test_program(NAME <exe> SOURCES <files...> LIBS <libs...> [LABEL unit|concurrency]
#                  [LOCK <resource>] [TIMEOUT <s>] [SOURCE_DIR <dir>]): one test program,
# its tests registered with CTest. Each source remembers its program
# (source property SDK_TEST_TARGET) for sdk_test_setup.
function(sdk_test_program)
  cmake_parse_arguments(A "" "NAME;LABEL;LOCK;TIMEOUT;SOURCE_DIR" "SOURCES;LIBS" ${ARGN})
  list(SORT A_SOURCES)
  list(LENGTH A_SOURCES nsrc)
  if(SDK_TEST_UNITY AND nsrc GREATER 1)
    _sdk_test_unity(units ${A_NAME} ${A_SOURCES})
    add_executable(${A_NAME} ${units})
    # The unit includes the files by their path; they are listed for IDEs.
    target_sources(${A_NAME} PRIVATE ${A_SOURCES})
    set_source_files_properties(${A_SOURCES} PROPERTIES HEADER_FILE_ONLY ON)
  else()
    add_executable(${A_NAME} ${A_SOURCES})
  endif()
  foreach(src IN LISTS A_SOURCES)
    set_property(SOURCE ${src} PROPERTY SDK_TEST_TARGET ${A_NAME})
  endforeach()
  target_compile_options(${A_NAME} PRIVATE ${SDK_TEST_COPTS})
  if(NOT A_SOURCE_DIR)
    set(A_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  target_include_directories(${A_NAME} PRIVATE ${A_SOURCE_DIR})
  target_link_libraries(${A_NAME} PRIVATE ${A_LIBS} cos_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${A_NAME} PRIVATE TEST_SOURCE_DIR="${A_SOURCE_DIR}")
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(A_LABEL STREQUAL "concurrency")
    add_dependencies(concurrency_tests ${A_NAME})
  endif()
  set(lockprop "")
  if(A_LOCK)
    sdk_port_test_props(lockprop ${A_LOCK})
    if(SDK_TEST_NETNS)
      # gtest_discover_tests runs the program, and lists its tests, through it.
      set_property(TARGET ${A_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${SDK_NETNS_RUN})
    endif()
  endif()
  # The sanitizers run the kill and fuzz loops several times slower; on a
  # busy two-core machine those need more than the plain build's limit.
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
    if(SANITIZE)
      set(A_TIMEOUT 360)
    endif()
  endif()
  gtest_discover_tests(${A_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABEL}" ${lockprop}
    ENVIRONMENT "TEST_SOURCE_DIR=${A_SOURCE_DIR}")
endfunction()

# sdk_tests(DEPS <libs...>): the folder's tests/*_test.cpp files in test
# programs named <folder>_<unit|mt>[_<group>]_test, linked with the folder's
# libraries and the SDK's test support (cos_testsupport: CosSlot,
# CosLogCapture, CosTestDir, CosRunTool, CosReadFile). Files named
# *_mt_test.cpp test concurrent code: they carry the label "concurrency",
# which the thread-sanitizer flavour runs. Properties set on a test file
# before the call:
#   SDK_TEST_LIBS <libs>      libraries of its own (linked into its program)
#   SDK_TEST_LOCK <resource>  a fixed port of the host it binds: a network
#                             namespace for each test, or a CTest resource lock
#   SDK_TEST_TIMEOUT <s>      a longer CTest limit
#   SDK_TEST_PROGRAM <name>   a program of its own, <folder>_<name>_test, the
#                             file compiled alone (a file that takes over a
#                             libc function, or whose headers define macros
#                             that would reach the other files of a unit)
# Files that differ in lock, limit or global test environment go to
# different programs.
function(sdk_tests)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(groups "")
  foreach(src IN LISTS tests)
    get_filename_component(base ${src} NAME_WE)
    set(kind unit)
    if(base MATCHES "_mt_test$")
      set(kind mt)
    endif()
    get_source_file_property(lock ${src} SDK_TEST_LOCK)
    get_source_file_property(timeout ${src} SDK_TEST_TIMEOUT)
    get_source_file_property(own ${src} SDK_TEST_PROGRAM)
    file(STRINGS ${src} envs REGEX "AddGlobalTestEnvironment\\(new [A-Za-z_0-9]+")
    set(env "")
    if(envs MATCHES "AddGlobalTestEnvironment\\(new ([A-Za-z_0-9]+)")
      set(env ${CMAKE_MATCH_1})
    endif()
    # The group's name: what sets it apart from the folder's plain tests.
    set(name ${kind})
    if(own)
      set(name ${own})
    else()
      if(lock)
        string(APPEND name "_${lock}")
      endif()
      if(timeout)
        string(APPEND name "_${timeout}s")
      endif()
      if(env)
        string(APPEND name "_${env}")
      endif()
    endif()
    string(TOLOWER "${name}" name)
    string(MAKE_C_IDENTIFIER "${name}" name)
    if(NOT name IN_LIST groups)
      list(APPEND groups ${name})
      set(g_${name}_srcs "")
      set(g_${name}_libs "")
      set(g_${name}_kind ${kind})
      set(g_${name}_lock "${lock}")
      set(g_${name}_timeout "${timeout}")
    endif()
    list(APPEND g_${name}_srcs ${src})
    get_source_file_property(extra ${src} SDK_TEST_LIBS)
    if(extra)
      list(APPEND g_${name}_libs ${extra})
    endif()
  endforeach()
  foreach(name IN LISTS groups)
    set(label unit)
    if(g_${name}_kind STREQUAL "mt")
      set(label concurrency)
    endif()
    set(args "")
    if(g_${name}_lock)
      list(APPEND args LOCK ${g_${name}_lock})
    endif()
    if(g_${name}_timeout)
      list(APPEND args TIMEOUT ${g_${name}_timeout})
    endif()
    list(REMOVE_DUPLICATES g_${name}_libs)
    sdk_test_program(NAME ${folder}_${name}_test SOURCES ${g_${name}_srcs}
                     LIBS ${A_DEPS} ${g_${name}_libs} LABEL ${label} ${args})
  endforeach()
endfunction()

# sdk_test_setup(SOURCES <test files...> [DEFINITIONS <defs...>] [DEPENDS <targets...>]
#                [LIBS <libs...>] [INCLUDES <dirs...>]): what some test files need
# (a tool's path, a library), given to the programs that hold them.
# SOURCES ALL names every test program of the folder.
function(sdk_test_setup)
  cmake_parse_arguments(A "" "" "SOURCES;DEFINITIONS;DEPENDS;LIBS;INCLUDES" ${ARGN})
  set(programs "")
  if(A_SOURCES STREQUAL "ALL")
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp
                                          ${CMAKE_CURRENT_SOURCE_DIR}/tests/*/*_test.cpp)
  endif()
  foreach(src IN LISTS A_SOURCES)
    get_source_file_property(t ${src} SDK_TEST_TARGET)
    if(t)
      list(APPEND programs ${t})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES programs)
  foreach(t IN LISTS programs)
    if(A_DEFINITIONS)
      target_compile_definitions(${t} PRIVATE ${A_DEFINITIONS})
    endif()
    if(A_DEPENDS)
      add_dependencies(${t} ${A_DEPENDS})
    endif()
    if(A_LIBS)
      target_link_libraries(${t} PRIVATE ${A_LIBS})
    endif()
    if(A_INCLUDES)
      target_include_directories(${t} PRIVATE ${A_INCLUDES})
    endif()
  endforeach()
endfunction()

# sdk_benches(DEPS <libs...>): one benchmark program per bench/*.cpp file;
# built, never run by CI.
function(sdk_benches)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  if(NOT BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  foreach(src IN LISTS benches)
    get_filename_component(base ${src} NAME_WE)
    add_executable(${base} ${src})
    # cos_benchsupport: the ratio of each benchmark to its baseline; the
    # tests' header-only helpers (tool runner, file reader) come with it.
    target_link_libraries(${base} PRIVATE ${A_DEPS} cos_benchsupport benchmark::benchmark)
  endforeach()
endfunction()

# sdk_fuzzer(NAME <target> SOURCE <file> DEPS <libs...>): a libFuzzer entry,
# built only where the compiler offers libFuzzer (CI builds with GCC and
# runs each folder's fixed-seed mutation test over the same code instead).
function(sdk_fuzzer)
  cmake_parse_arguments(A "" "NAME;SOURCE" "DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCE})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
