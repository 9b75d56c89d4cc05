# Helpers shared by every folder's CMakeLists.

# tolvane_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per src folder; headers are included as "<folder>/<file>.h" from src/.
function(tolvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# tolvane_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest binary whose cases are registered one by one, so ctest -j runs them in parallel.
function(tolvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tolvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Test discovery cannot carry a list-valued property, so the labels travel as one label
  # ("unit-threads"); ctest -L takes a regular expression, so -L unit and -L threads both match it.
  string(JOIN "-" labels ${ARG_LABELS})
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
endfunction()
