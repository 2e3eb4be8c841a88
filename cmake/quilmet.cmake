# Shared build settings and the helpers every folder uses.

add_library(quilmet-options INTERFACE)
target_compile_options(quilmet-options INTERFACE -Wall -Wextra -Wpedantic)
if(QUILMET_WERROR)
  target_compile_options(quilmet-options INTERFACE -Werror)
endif()

if(QUILMET_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUILMET_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Debug information is most of a build tree: every test binary links its libraries statically. The
# suite builds several presets on one disk, so debug sections are kept compressed, and static
# libraries are thin archives that point at their objects instead of copying them.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
check_cxx_compiler_flag(-gz QUILMET_HAS_GZ)
check_linker_flag(CXX -gz QUILMET_LINKS_GZ)
if(QUILMET_HAS_GZ AND QUILMET_LINKS_GZ)
  add_compile_options(-gz)
  add_link_options(-gz)
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# quilmet_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Headers live in <folder>/include, sources in <folder>/src. A library without sources is an interface target.
function(quilmet_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE quilmet-options ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quilmet_test(<target> SOURCES ... [DEPS ...] [LABEL name]): one GoogleTest executable, each test a
# CTest case; LABEL lets `ctest -L name` pick them out.
function(quilmet_test name)
  if(NOT QUILMET_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quilmet-options GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  set(properties ENVIRONMENT "QUILMET_LOG=off")
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# quilmet_fuzz(<target> SOURCES ... [DEPS ...]): a libFuzzer target, built only by the fuzz preset.
function(quilmet_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quilmet-options)
  set_property(GLOBAL APPEND PROPERTY QUILMET_FUZZ_TARGETS ${name})
endfunction()

# quilmet_bench(<target> SOURCES ... [DEPS ...]): a Google Benchmark executable.
function(quilmet_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quilmet-options benchmark::benchmark)
endfunction()

# quilmet_embed_file(<out-var> INPUT <file> NAME <identifier> NAMESPACE <ns>): a generated source
# holding the file's bytes as an array; the source is appended to <out-var>.
function(quilmet_embed_file out_var)
  cmake_parse_arguments(ARG "" "INPUT;NAME;NAMESPACE" "" ${ARGN})
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_NAME}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_INPUT} -DOUTPUT=${output} -DNAME=${ARG_NAME}
            -DNAMESPACE=${ARG_NAMESPACE} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${ARG_INPUT} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${ARG_INPUT}"
    VERBATIM)
  set(${out_var} ${${out_var}} ${output} PARENT_SCOPE)
endfunction()
