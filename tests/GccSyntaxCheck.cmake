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

# Whether TARGET links a library whose name matches PATTERN, directly or through what it links,
# into the variable named OUT. (Imported targets are seen only where they are found, so a
# library is known by its name.)
function(crc32_links target pattern out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(libraries ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(linked IN LISTS libraries interface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" linked "${linked}")
    if(linked MATCHES "${pattern}")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${linked})
      crc32_links(${linked} "${pattern}" found)
      if(found)
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
endfunction()

# The options g++ takes for a source of TARGET, as a GCC build would pass them, into the variable
# named OUT: its standard, its include directories, definitions and options with those of what
# it links, less the clang build's sanitizer and fuzzer instrumentation (-fsanitize=...), which
# does not concern warnings. Generator expressions, for a command with COMMAND_EXPAND_LISTS.
function(crc32_gcc_options target out)
  get_target_property(standard ${target} CXX_STANDARD)
  get_target_property(extensions ${target} CXX_EXTENSIONS)
  set(dialect c++)
  if(extensions)
    set(dialect gnu++)
  endif()
  set(property "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  set(includes "$<$<BOOL:${property}>:-I$<JOIN:${property},$<SEMICOLON>-I>>")
  set(property "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(definitions "$<$<BOOL:${property}>:-D$<JOIN:${property},$<SEMICOLON>-D>>")
  set(options "$<FILTER:$<TARGET_PROPERTY:${target},COMPILE_OPTIONS>,EXCLUDE,^-fsanitize=>")
  set(${out} -Werror -std=${dialect}${standard} ${includes} ${definitions} ${options} PARENT_SCOPE)
endfunction()

# crc32_gcc_syntax_check(PRECOMPILE <header> FOR <pattern> LIKE <target> DIRECTORIES <dir>...):
# every C++ source of the executables and libraries defined in the directories, checked by g++ in
# the target crc32_gcc_syntax_check, part of ALL. The header (gtest.h: a third of a test's check)
# is parsed once, with the options of <target>, into a precompiled header that the checks of
# every target that links a library whose name matches <pattern> load first; where a check's
# options do not suit it, GCC reads the header itself, which only takes longer.
function(crc32_gcc_syntax_check)
  cmake_parse_arguments(PARSE_ARGV 0 CHECK "" "PRECOMPILE;FOR;LIKE" "DIRECTORIES")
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

  set(directory ${PROJECT_BINARY_DIR}/gcc-syntax-check)
  set(prefix ${directory}/precompiled/prefix.h)
  file(CONFIGURE OUTPUT ${prefix} CONTENT "#include <${CHECK_PRECOMPILE}>\n")
  crc32_gcc_options(${CHECK_LIKE} options)
  add_custom_command(OUTPUT ${prefix}.gch
    COMMAND ${CRC32_GXX} -x c++-header ${options} -MD -MF ${prefix}.gch.d -MT ${prefix}.gch
            ${prefix} -o ${prefix}.gch
    DEPENDS ${prefix}
    DEPFILE ${prefix}.gch.d
    COMMENT "GCC's precompiled ${CHECK_PRECOMPILE} for the checks"
    COMMAND_EXPAND_LISTS VERBATIM)

  set(targets)
  foreach(below_directory IN LISTS CHECK_DIRECTORIES)
    crc32_targets_below(${below_directory} below)
    list(APPEND targets ${below})
  endforeach()
  set(stamps)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    crc32_gcc_options(${target} options)
    set(precompiled)
    set(precompiled_file)
    crc32_links(${target} "${CHECK_FOR}" links)
    if(links)
      set(precompiled -include ${prefix})
      set(precompiled_file ${prefix}.gch)
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "\\.cpp$" OR source MATCHES "\\$<")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE)
      file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
      set(stamp ${directory}/${target}/${name}.stamp)
      add_custom_command(OUTPUT ${stamp}
        COMMAND ${CRC32_GXX} -fsyntax-only ${precompiled} ${options} -MD -MF ${stamp}.d
                -MT ${stamp} ${source}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${source} ${precompiled_file}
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
