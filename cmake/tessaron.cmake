# Every module library made so far; the benchmarks link all of them.
set(TESSARON_TEST_BATCHES 8 CACHE STRING "Parts each test program is run in by scripts/test")
# A test that runs longer is ended and fails, alone or in a batch.
set(TESSARON_TEST_LIMIT 300)
set_property(GLOBAL PROPERTY TESSARON_MODULES "")

# tessaron_unity(TARGET BATCH)
# Compiles TARGET's sources in batches of BATCH files, one compiler run a
# batch, when TESSARON_UNITY is on. Each run otherwise parses the same large
# headers (nlohmann/json, GoogleTest) and generates, sanitizes and writes the
# same template instantiations again; see docs/architecture.md, "What the
# test build costs". Names local to a file must therefore differ from those
# of the other files of its module: test files put theirs in a namespace
# named after the file.
function(tessaron_unity target batch)
  if(TESSARON_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  endif()
endfunction()

# tessaron_module(NAME [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per module from the .cpp files under src/NAME (also in
# sub-folders). Headers sit beside the sources and are included as
# "NAME/file.h", so src/ is the include root. A file named main.cpp is an
# executable's entry and stays out of the library.
function(tessaron_module name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  set_property(GLOBAL APPEND PROPERTY TESSARON_MODULES tessaron_${name})
  if(sources)
    add_library(tessaron_${name} STATIC ${sources})
    tessaron_unity(tessaron_${name} 8)
    target_include_directories(tessaron_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tessaron_${name} PUBLIC ${ARG_PUBLIC_DEPS}
                          PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # A module whose sources are not written yet: headers only.
    add_library(tessaron_${name} INTERFACE)
    target_include_directories(tessaron_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tessaron_${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

# tessaron_tests(MODULE [DEPS ...] [BATCHES N] [PRIVILEGED SUITE.* ...])
# One GoogleTest executable per module, MODULE_test, from every
# tests/MODULE/**/*_test.cpp (sub-folders included). CTest lists every test
# by its own name (label "single", or "privileges" below), so `ctest -R
# NAME` picks single tests, and the program again in TESSARON_TEST_BATCHES
# batches ("MODULE_test/batch-I-of-N", label "batch"), which scripts/test
# runs instead: so plain `ctest` runs each test twice. scripts/test picks
# among the single tests with `-L '^(single|privileges)$'`: repeated -L
# options must all match, so a contributor's own -L, -R or -E cannot bring
# the batches back.
# One executable a module keeps the link count low: each link pulls in the
# sanitized static libraries, and linking dominated the build when every
# test file was a program of its own.
# PRIVILEGED names (as GoogleTest filters) the tests whose outcome depends
# on who runs them (support/privileges.h): they carry the CTest label
# "privileges", which scripts/test-privileges runs again as other users.
function(tessaron_tests module)
  cmake_parse_arguments(ARG "" "BATCHES" "PRIVILEGED" ${ARGN})
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/tests/${module}/*_test.cpp)
  set(target ${module}_test)
  add_executable(${target} ${test_sources})
  # Sixteen test files a run, eight for the modules: chosen by measurement
  # (docs/architecture.md, "What the test build costs").
  tessaron_unity(${target} 16)
  target_link_libraries(${target} PRIVATE tessaron_${module} ${ARG_UNPARSED_ARGUMENTS}
                        tessaron_test_support GTest::gtest_main GTest::gmock)
  # The same tests again in batches, the whole program split in
  # TESSARON_TEST_BATCHES parts by GoogleTest's sharding, each part one
  # process: what scripts/test runs (label "batch"; see docs/architecture.md,
  # "What the test build costs"). A sanitized test process costs 0.15-0.35 s
  # of CPU to start and end, more than most tests themselves.
  # scripts/run-batch runs each part and holds every test in it to the
  # single test's limit, TESSARON_TEST_LIMIT; after a crash or a hang it runs
  # the tests the part did not reach, and it names each test that did not
  # pass. The part's own limit only stops a runner that hangs itself.
  # A program whose tests take a few seconds in all is run in fewer parts
  # (BATCHES, at most TESSARON_TEST_BATCHES): each part it is split in
  # costs a start of the program and of its runner, and buys no time.
  set(batches ${TESSARON_TEST_BATCHES})
  if(ARG_BATCHES AND ARG_BATCHES LESS batches)
    set(batches ${ARG_BATCHES})
  endif()
  foreach(index RANGE 1 ${batches})
    math(EXPR shard "${index} - 1")
    set(batch ${target}/batch-${index}-of-${batches})
    add_test(NAME ${batch}
             COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/scripts/run-batch --name ${batch}
                     --limit ${TESSARON_TEST_LIMIT} -- $<TARGET_FILE:${target}>
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${batch} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${batches};GTEST_SHARD_INDEX=${shard}"
      LABELS batch TIMEOUT 3000)
  endforeach()
  if(ARG_PRIVILEGED)
    list(JOIN ARG_PRIVILEGED ":" privileged)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 TEST_FILTER "-${privileged}"
                         PROPERTIES TIMEOUT ${TESSARON_TEST_LIMIT} LABELS single)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 TEST_FILTER "${privileged}"
                         PROPERTIES TIMEOUT ${TESSARON_TEST_LIMIT} LABELS privileges)
  else()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120
                         PROPERTIES TIMEOUT ${TESSARON_TEST_LIMIT} LABELS single)
  endif()
endfunction()
