# add_efi_image(<target> OUTPUT <file.efi> SUBSYSTEM <lld-link subsystem> ENTRY <symbol>
#               SOURCES <sources...> [INCLUDES <dirs...>] [DEFINES <NAME=VALUE...>]
#               [ARCH X64|AARCH64])
#
# Builds a freestanding PE32+ UEFI image with clang++ and lld-link, for x64 (the default) or
# for AArch64, whose images go into an aarch64/ directory beside the x64 ones. The compile and link flags
# below are the whole contract of an image: no exceptions, RTTI, thread-safe statics, unwind
# tables, stack probes or runtime library, and a link that stamps no time, so that two builds
# from the same sources are byte-identical.

find_program(EFI_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LINKER NAMES lld-link-14 lld-link REQUIRED)
find_program(EFI_NM NAMES llvm-nm-14 llvm-nm REQUIRED)
find_program(EFI_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)

set(EFI_COMPILE_FLAGS
    -std=c++20 -Os
    -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-stack-protector
    -mno-stack-arg-probe
    -Wall -Wextra -Wpedantic)
# Warnings are errors where the build asks for it (the test build's preset), as for host code.
if(CMAKE_COMPILE_WARNING_AS_ERROR)
  list(APPEND EFI_COMPILE_FLAGS -Werror)
endif()

# What each processor adds: its target, and what firmware code may not assume of it. On x64
# interrupt handlers share the stack, so no red zone; on AArch64 firmware code makes no
# unaligned accesses of its own and leaves the floating-point and SIMD registers alone.
set(EFI_X64_FLAGS --target=x86_64-unknown-windows -mno-red-zone)
set(EFI_X64_MACHINE x64)
set(EFI_X64_DIRECTORY "")
set(EFI_AARCH64_FLAGS --target=aarch64-unknown-windows -mstrict-align -mgeneral-regs-only)
set(EFI_AARCH64_MACHINE arm64)
set(EFI_AARCH64_DIRECTORY aarch64/)

set(EFI_LINK_FLAGS
    /nologo /nodefaultlib /timestamp:0 /debug:none /opt:ref /opt:icf
    /merge:.rdata=.text /dynamicbase /nxcompat /fixed:no /filealign:512
    /version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

function(add_efi_image target)
  cmake_parse_arguments(PARSE_ARGV 1 IMG "" "OUTPUT;SUBSYSTEM;ENTRY;ARCH"
                        "SOURCES;INCLUDES;DEFINES")
  if(NOT IMG_ARCH)
    set(IMG_ARCH X64)
  endif()
  if(NOT DEFINED EFI_${IMG_ARCH}_MACHINE)
    message(FATAL_ERROR "add_efi_image: no processor ${IMG_ARCH} (X64 or AARCH64)")
  endif()
  set(include_flags)
  foreach(dir IN LISTS IMG_INCLUDES)
    list(APPEND include_flags -I${dir})
  endforeach()
  foreach(definition IN LISTS IMG_DEFINES)
    list(APPEND include_flags -D${definition})
  endforeach()

  set(objects)
  foreach(source IN LISTS IMG_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir/${name}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${EFI_CXX} ${EFI_${IMG_ARCH}_FLAGS} ${EFI_COMPILE_FLAGS} ${include_flags}
              -MD -MF ${object}.d
              -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name} for the UEFI image ${IMG_OUTPUT}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(image ${CMAKE_CURRENT_BINARY_DIR}/${EFI_${IMG_ARCH}_DIRECTORY}${IMG_OUTPUT})
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -DNM=${EFI_NM} -DOBJDUMP=${EFI_OBJDUMP} "-DOBJECTS=${objects}"
            -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckImageObjects.cmake
    COMMAND ${EFI_LINKER} ${EFI_LINK_FLAGS} /machine:${EFI_${IMG_ARCH}_MACHINE}
            /subsystem:${IMG_SUBSYSTEM} /entry:${IMG_ENTRY}
            /map:${image}.map /out:${image} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking the UEFI image ${IMG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  set_target_properties(${target} PROPERTIES IMAGE_FILE ${image} EFI_ARCH ${IMG_ARCH})
endfunction()
