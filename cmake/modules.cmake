# korvane_folder(NAME DEPS... [LAYERS "folder=allowed,..."...]): the library of one top-level
# folder, built from every .cpp file below it except tests and the program's main.cpp, plus the
# test program NAME_tests from every *_test.cpp file (tests share the folder's test/ helpers, if
# any).
#
# The folder's files may include the headers of the folder itself and of the project folders in
# DEPS; LAYERS narrows that for the folders below it (check_layers.cmake says how the rules
# read). The library depends on a build step that checks every quoted include against them, so
# an include across a layer fails the build.
function(korvane_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH;TEST_DEPS;LAYERS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources)
  set(tests)
  foreach(file IN LISTS all)
    if(file MATCHES "_test\\.cpp$" OR file MATCHES "/testing/")
      list(APPEND tests ${file})
    elseif(NOT file MATCHES "/main\\.cpp$")
      list(APPEND sources ${file})
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  korvane_check_layers(${name} "${ARG_DEPS}" "${ARG_LAYERS}")
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${ARG_PCH})
  endif()

  if(tests AND NOT KORVANE_FUZZ AND (NOT KORVANE_TESTS_ONLY OR name IN_LIST KORVANE_TESTS_ONLY))
    add_executable(${name}_tests ${tests})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    if(ARG_PCH)
      target_precompile_headers(${name}_tests REUSE_FROM ${name})
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# The build step of korvane_folder that refuses an include across the declared layers.
function(korvane_check_layers name deps layers)
  set(allowed "${name}/*")
  foreach(dep IN LISTS deps)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${dep} AND EXISTS ${PROJECT_SOURCE_DIR}/${dep}/CMakeLists.txt)
      string(APPEND allowed ",${dep}/*")
    endif()
  endforeach()
  set(rules "${name}=${allowed}" ${layers})
  list(JOIN rules "|" rules)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}_layers.stamp)
  set(script ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DFOLDER=${name} -DSTAMP=${stamp}
            "-DRULES=${rules}" -P ${script}
    DEPENDS ${files} ${script}
    COMMENT "Checking the includes of ${name}/ against its layers"
    VERBATIM)
  add_custom_target(${name}_layers DEPENDS ${stamp})
  add_dependencies(${name} ${name}_layers)
endfunction()
