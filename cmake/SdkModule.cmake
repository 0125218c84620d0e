# sdk_library(NAME <lib> DEPS <libs...>): one static library from the *.cpp
# files of the current folder, its folder on the include path.
function(sdk_library)
  cmake_parse_arguments(A "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${A_NAME} STATIC ${srcs})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# sdk_tests(DEPS <libs...>): one test program per tests/*_test.cpp file,
# registered with CTest, linked with the folder's libraries and the SDK's test
# support (cos_testsupport: CosSlot, CosLogCapture, CosTestDir, CosRunTool,
# CosReadFile). Files named *_mt_test.cpp test concurrent code: they carry the
# label "concurrency", which the thread-sanitizer flavour runs. A test that
# needs a library of its own names it on its source file, before the call:
#   set_source_files_properties(tests/x_test.cpp PROPERTIES SDK_TEST_LIBS PkgConfig::X264)
# Tests that use a fixed port of the host take a CTest resource lock named on
# their source file in the same way (SDK_TEST_LOCK).
function(sdk_tests)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(base ${src} NAME_WE)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(exe ${folder}_${base})
    add_executable(${exe} ${src})
    # Test programs build for build time: the code under test keeps the
    # flavour's optimisation, the tests themselves need neither -O2 nor
    # full debug information (line tables still name every frame).
    target_compile_options(${exe} PRIVATE -O1 -g1)
    get_source_file_property(extra ${src} SDK_TEST_LIBS)
    if(NOT extra)
      set(extra "")
    endif()
    target_link_libraries(${exe} PRIVATE ${A_DEPS} ${extra} cos_testsupport
                          GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests")
    set(labels unit)
    if(base MATCHES "_mt_test$")
      set(labels concurrency)
      add_dependencies(concurrency_tests ${exe})
    endif()
    get_source_file_property(lock ${src} SDK_TEST_LOCK)
    set(lockprop "")
    if(lock)
      set(lockprop RESOURCE_LOCK ${lock})
    endif()
    # The sanitizers run the kill and fuzz loops several times slower; on a
    # busy two-core machine those need more than the plain build's limit.
    set(timeout 120)
    if(SANITIZE)
      set(timeout 360)
    endif()
    # End-to-end runs against the local services may ask for more.
    get_source_file_property(own_timeout ${src} SDK_TEST_TIMEOUT)
    if(own_timeout)
      set(timeout ${own_timeout})
    endif()
    gtest_discover_tests(${exe}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${timeout} LABELS "${labels}" ${lockprop}
      ENVIRONMENT "TEST_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/tests")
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
