# SPDX-License-Identifier: MIT
# GCC's warnings on the tests and benchmarks in a clang build. The shipped code is compiled by GCC
# in the package build, which builds no test (nocheck); so that GCC still sees every test and
# benchmark source with warnings as errors, a clang build runs g++ -fsyntax-only on each, with the
# include directories, definitions, standard and warning options of the target that compiles it
# (each source once for each target: a source's definitions may differ between two), a stamp a
# source, so that it runs again only when the source, a header it includes or its options change.
# The front end's warnings, which is most of them; those that come from GCC's optimiser (such as
# -Wmaybe-uninitialized) need a compilation, which this spares.
option(CRC32_GCC_SYNTAX_CHECK "With clang: check the tests and benchmarks with g++ -fsyntax-only"
       OFF)

# Every target defined in DIRECTORY and below it, into the variable named OUT.
function(crc32_targets_below directory out)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    crc32_targets_below(${subdirectory} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# crc32_gcc_syntax_check(DIRECTORY...): every C++ source of the executables and libraries defined
# in the directories, checked by g++ in the target crc32_gcc_syntax_check, part of ALL.
function(crc32_gcc_syntax_check)
  if(NOT CRC32_GCC_SYNTAX_CHECK)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(STATUS "GCC syntax check: not needed, the compiler is ${CMAKE_CXX_COMPILER_ID}")
    return()
  endif()
  find_program(CRC32_GXX NAMES g++)
  if(NOT CRC32_GXX)
    message(STATUS "GCC syntax check: no g++ found, the tests and benchmarks are not checked")
    return()
  endif()
  set(targets)
  foreach(directory IN LISTS ARGN)
    crc32_targets_below(${directory} below)
    list(APPEND targets ${below})
  endforeach()
  set(stamps)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    # The target's own options, as a GCC build would pass them: its standard, its include
    # directories and definitions and options with those of what it links, less the clang
    # build's sanitizer and fuzzer instrumentation (-fsanitize=...), which does not concern
    # warnings.
    set(property "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    set(includes "$<$<BOOL:${property}>:-I$<JOIN:${property},$<SEMICOLON>-I>>")
    set(property "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
    set(definitions "$<$<BOOL:${property}>:-D$<JOIN:${property},$<SEMICOLON>-D>>")
    set(options
        "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>,EXCLUDE,^-fsanitize=>")
    get_target_property(standard ${target} CXX_STANDARD)
    get_target_property(extensions ${target} CXX_EXTENSIONS)
    set(dialect c++)
    if(extensions)
      set(dialect gnu++)
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.cpp$" OR source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
      set(stamp ${PROJECT_BINARY_DIR}/gcc-syntax-check/${target}/${name}.stamp)
      add_custom_command(OUTPUT ${stamp}
        COMMAND ${CRC32_GXX} -fsyntax-only -Werror -std=${dialect}${standard} ${includes}
                ${definitions} ${options} -MD -MF ${stamp}.d -MT ${stamp} ${source}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${source}
        DEPFILE ${stamp}.d
        COMMENT "GCC's warnings on ${name} (${target})"
        COMMAND_EXPAND_LISTS VERBATIM)
      list(APPEND stamps ${stamp})
    endforeach()
  endforeach()
  add_custom_target(crc32_gcc_syntax_check ALL DEPENDS ${stamps})
  list(LENGTH stamps count)
  message(STATUS "GCC syntax check: ${count} sources of the tests and benchmarks")
endfunction()
