find_package(GTest REQUIRED)
include(GoogleTest)

# kv_test_target(<label> <targets...>): what the tests of a tier need built, gathered in the
# aggregate target tests-<label> (the sanitizer build makes tests-unit and tests-loopback alone).
function(kv_test_target label)
  if(NOT TARGET tests-${label})
    add_custom_target(tests-${label})
  endif()
  add_dependencies(tests-${label} ${ARGN})
endfunction()

# kv_test(<name> LABEL <unit|loopback|netns|ui> SOURCES ... LIBS ... [NO_MAIN] [ENVIRONMENT VAR=value ...])
# NO_MAIN: the program brings its own main (UI tests make their application object first).
function(kv_test name)
  cmake_parse_arguments(T "NO_MAIN" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kv_warnings(${name})
  # A program that counts or replaces the allocation functions keeps the build's own optimisation
  # (the tests' code is otherwise at -O1, tests/CMakeLists.txt): at -O1 GCC removes a new and
  # delete pair such as the one the counting's own check makes.
  foreach(src ${T_SOURCES})
    get_filename_component(path "${src}" ABSOLUTE)
    file(STRINGS "${path}" counts REGEX "counting_allocator\\.h|operator new")
    if(counts)
      target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O2>)
      break()
    endif()
  endforeach()
  if(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  endif()
  foreach(label ${T_LABEL})
    kv_test_target(${label} ${name})
  endforeach()
  # A program of the unit or the UI tier is one test, all of its tests in one process: they take
  # milliseconds each, and a process per test cost several times the tests themselves (the sanitizer
  # build's unit tier took about 300 s of CPU one process per test and 55 s one per program; the UI
  # tier, which starts Qt in each, 120 s against 20 s). The other tiers keep a process, and a time
  # limit, per test: each of their tests starts servers, namespaces or processes of its own.
  if(T_LABEL STREQUAL "unit" OR T_LABEL STREQUAL "ui")
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}"
    DISCOVERY_TIMEOUT 60)
endfunction()
