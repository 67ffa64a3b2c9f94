# g16_library(NAME pkg SOURCES ... HEADERS ... DEPS ...)
# Defines g16_<pkg> (alias g16::<pkg>), includes from the source root, installs
# headers under include/g16/<pkg>.
function(g16_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;HEADERS;DEPS" ${ARGN})
  set(target g16_${A_NAME})
  if(A_SOURCES)
    add_library(${target} ${A_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  add_library(g16::${A_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${A_NAME})
  target_include_directories(${target} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/g16>)
  if(A_DEPS)
    target_link_libraries(${target} ${scope} ${A_DEPS})
  endif()
  install(TARGETS ${target} EXPORT g16Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  if(A_HEADERS)
    install(FILES ${A_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/g16/${A_NAME})
  endif()
endfunction()

# g16_test(NAME name SOURCES ... DEPS ... [ARM64]): a GoogleTest executable registered
# with ctest; ARM64 puts its tests in the subset the ARM64 build runs under the
# emulator (label arm64, scripts/test-arm64.sh).
function(g16_test)
  cmake_parse_arguments(A "ARM64" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT G16_BUILD_TESTS)
    return()
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main)
  # testutil/shared.hpp: the optional material beside the repository.
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${A_NAME} PRIVATE G16_SHARED_DIR="${G16_SHARED_DIR}")
  set(labels "")
  if(A_ARM64)
    set(labels LABELS arm64)
  endif()
  # Discovery runs the executable, under the emulator in a cross build: give it time.
  gtest_discover_tests(${A_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "G16_SHARED_DIR=${G16_SHARED_DIR}" ${labels})
endfunction()
