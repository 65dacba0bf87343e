# Helpers shared by every component.

# kesta_library(NAME SOURCES... [LIBS ...]): a shared library with the suite's
# export rules, public headers in include/.
function(kesta_library name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT K_SOURCES)
    return()  # a component with no code yet has no target
  endif()
  add_library(${name} SHARED ${K_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include)
  # Internal headers are found for #include "..." only, so that a module
  # header never hides a system header of the same name.
  target_compile_options(${name} PRIVATE -iquote ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE KESTA_BUILDING_LIBRARY)
  target_link_libraries(${name} PUBLIC ${K_LIBS} PRIVATE ${K_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name})
endfunction()

# kesta_test(NAME SOURCES... LIBS ...): one GoogleTest program registered with CTest.
# Every test runs with KESTA_ROOT set to a fresh folder by the test main.
function(kesta_test name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS;ENV" ${ARGN})
  foreach(lib ${K_LIBS})
    if(lib MATCHES "^kesta_" AND NOT TARGET ${lib})
      return()  # the library under test has no code yet
    endif()
  endforeach()
  add_executable(${name} ${K_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${K_LIBS} kesta_testsupport GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KESTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${K_ENV}")
endfunction()
