# SPDX-License-Identifier: MIT
# add_efi_image(<target> OUTPUT <file.efi> SUBSYSTEM <lld-link subsystem> ENTRY <symbol>
#               SOURCES <sources...> [INCLUDES <dirs...>] [DEFINES <NAME=VALUE...>]
#               [ARCH X64|AARCH64|IA32|ARM|RISCV64])
#
# Builds a freestanding UEFI image with clang++ and lld-link, for x64 (the default), AArch64,
# IA32 or 32-bit Arm: PE32+ for the 64-bit processors, PE32 for the 32-bit ones. RISC-V 64, which
# lld-link does not target, is linked by ld.lld as an ELF executable (riscv64.ld) that the
# project's PE writer (driver/pe-writer) writes as PE32+. The images of each processor but x64
# go into a directory of their own (aarch64/, ia32/, arm/, riscv64/) beside the x64
# ones. The compile and link flags
# below are the whole contract of an image: no exceptions, RTTI, thread-safe statics, unwind
# tables, stack probes or runtime library, and a link that stamps no time, so that two builds
# from the same sources are byte-identical.

find_program(EFI_CXX NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LINKER NAMES lld-link-14 lld-link REQUIRED)
find_program(EFI_NM NAMES llvm-nm-14 llvm-nm REQUIRED)
find_program(EFI_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED)
find_program(EFI_ELF_LINKER NAMES ld.lld-14 ld.lld REQUIRED)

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
# interrupt handlers share the stack, so no red zone, and U-Boot starts images with SSE
# disabled, so general registers only; on AArch64 firmware code makes no unaligned accesses of
# its own and leaves the floating-point and SIMD registers alone. IA32 code is plain i686 (the
# binding's C calling convention is the target's own). 32-bit Arm code is Thumb-2 (the Windows
# target knows no other), with no floating-point unit and no unaligned accesses, addresses
# loaded from literal pools rather than built by MOVW/MOVT pairs (U-Boot's loader refuses the
# base relocation of such a pair).
set(EFI_X64_FLAGS --target=x86_64-unknown-windows -mno-red-zone -mgeneral-regs-only)
set(EFI_X64_MACHINE x64)
set(EFI_X64_DIRECTORY "")
set(EFI_AARCH64_FLAGS --target=aarch64-unknown-windows -mstrict-align -mgeneral-regs-only)
set(EFI_AARCH64_MACHINE arm64)
set(EFI_AARCH64_DIRECTORY aarch64/)
set(EFI_IA32_FLAGS --target=i686-unknown-windows)
set(EFI_IA32_MACHINE x86)
set(EFI_IA32_DIRECTORY ia32/)
set(EFI_ARM_FLAGS --target=thumbv7-unknown-windows -mfpu=none -mno-unaligned-access -mno-movt)
set(EFI_ARM_MACHINE arm)
set(EFI_ARM_DIRECTORY arm/)
# RISC-V 64 code uses no floating-point registers (firmware may leave the unit off) and addresses
# everything relative to itself within +-2 GiB (medany); no linker relaxation, which would need
# the global pointer that UEFI does not set up. Position-independent with every symbol hidden:
# code reaches data directly (no GOT), and a table of addresses lands in writable data with an
# R_RISCV_RELATIVE each. Without -fPIE ld.lld 14 resolves such a table in read-only data at link
# time and leaves no relocation: its addresses would not move with the image. Hidden declarations
# too (HiddenSymbols.h), or each symbol of another file would be reached through a GOT. Sections per function and
# object let the link drop what nothing uses, as /opt:ref does on the other processors. No small
# data section: its constants would cost a data block of their own instead of joining the code.
# -Oz, where -Os leaves the code of the configuration-entry and strict images a block larger.
set(EFI_RISCV64_FLAGS --target=riscv64-unknown-elf -march=rv64imac -mabi=lp64 -mcmodel=medany
    -mno-relax -fPIE -include ${CMAKE_CURRENT_LIST_DIR}/HiddenSymbols.h -ffunction-sections -fdata-sections -msmall-data-limit=0
    -Oz)
set(EFI_RISCV64_MACHINE riscv64)
set(EFI_RISCV64_DIRECTORY riscv64/)
# The link keeps its own relocations (--emit-relocs): the PE writer checks with them that every
# absolute address in the image is one that a base relocation moves.
set(EFI_RISCV64_ELF_LINK_FLAGS
    -pie --no-dynamic-linker --gc-sections -z norelro -z noexecstack --hash-style=sysv
    --build-id=none --no-undefined --emit-relocs -T ${CMAKE_CURRENT_LIST_DIR}/riscv64.ld)

# Where the read-only data goes. Merged into the code section it costs no section of its own.
# Not on Arm: there lld-link sets the Thumb bit on every address that points into an executable
# section, so a GUID in .text would be addressed one byte too high. There it joins the data
# section instead (a PE32 header block holds three section headers: code, data, relocations).
set(EFI_X64_READ_ONLY_DATA /merge:.rdata=.text)
set(EFI_AARCH64_READ_ONLY_DATA /merge:.rdata=.text)
set(EFI_IA32_READ_ONLY_DATA /merge:.rdata=.text)
set(EFI_ARM_READ_ONLY_DATA /merge:.rdata=.data)

# lld-link writes machine 0x01C4 (ARMNT) for Arm; UEFI's Arm binding names 0x01C2 (Thumb), and
# the firmware's loader refuses any other value with EFI_UNSUPPORTED. The link step rewrites it.
set(EFI_ARM_MACHINE_TYPE 0x01C2)

set(EFI_LINK_FLAGS
    /nologo /nodefaultlib /timestamp:0 /debug:none /opt:ref /opt:icf
    /dynamicbase /nxcompat /fixed:no /filealign:512
    /version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

function(add_efi_image target)
  cmake_parse_arguments(PARSE_ARGV 1 IMG "" "OUTPUT;SUBSYSTEM;ENTRY;ARCH"
                        "SOURCES;INCLUDES;DEFINES")
  if(NOT IMG_ARCH)
    set(IMG_ARCH X64)
  endif()
  if(NOT DEFINED EFI_${IMG_ARCH}_MACHINE)
    message(FATAL_ERROR
            "add_efi_image: no processor ${IMG_ARCH} (X64, AARCH64, IA32, ARM or RISCV64)")
  endif()
  set(include_flags)
  foreach(dir IN LISTS IMG_INCLUDES)
    list(APPEND include_flags -I${dir})
  endforeach()
  foreach(definition IN LISTS IMG_DEFINES)
    list(APPEND include_flags -D${definition})
  endforeach()

  # Ninja makes the directories of a custom command's outputs, Make does not.
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir
                      ${CMAKE_CURRENT_BINARY_DIR}/${EFI_${IMG_ARCH}_DIRECTORY})
  set(objects)
  foreach(source IN LISTS IMG_SOURCES)
    get_filename_component(name ${source} NAME_WE)
    set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}.dir/${name}.obj)
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${EFI_CXX} ${EFI_COMPILE_FLAGS} ${EFI_${IMG_ARCH}_FLAGS} ${include_flags}
              -MD -MF ${object}.d
              -c ${source} -o ${object}
      DEPENDS ${source}
      DEPFILE ${object}.d
      COMMENT "Compiling ${name} for the UEFI image ${IMG_OUTPUT}"
      VERBATIM)
    list(APPEND objects ${object})
  endforeach()

  set(image ${CMAKE_CURRENT_BINARY_DIR}/${EFI_${IMG_ARCH}_DIRECTORY}${IMG_OUTPUT})
  set(set_machine)
  if(DEFINED EFI_${IMG_ARCH}_MACHINE_TYPE)
    set(set_machine COMMAND ${CMAKE_COMMAND} -DIMAGE=${image}
                    -DMACHINE=${EFI_${IMG_ARCH}_MACHINE_TYPE}
                    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/SetImageMachine.cmake)
  endif()
  # The objects' list stays one argument of the check.
  string(REPLACE ";" "\\;" object_list "${objects}")
  set(check_objects ${CMAKE_COMMAND} -DNM=${EFI_NM} -DOBJDUMP=${EFI_OBJDUMP}
                    "-DOBJECTS=${object_list}"
                    -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckImageObjects.cmake)
  if(IMG_ARCH STREQUAL RISCV64)
    set(application)
    if(IMG_SUBSYSTEM STREQUAL efi_application)
      set(application --application)
    elseif(NOT IMG_SUBSYSTEM STREQUAL efi_boot_service_driver)
      message(FATAL_ERROR "add_efi_image: RISC-V 64 images are drivers or applications")
    endif()
    add_custom_command(
      OUTPUT ${image}
      COMMAND ${check_objects}
      COMMAND ${EFI_ELF_LINKER} ${EFI_RISCV64_ELF_LINK_FLAGS} -e ${IMG_ENTRY}
              -Map=${image}.map -o ${image}.elf ${objects}
      COMMAND pe-writer ${application}
              --version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR} ${image}.elf ${image}
      DEPENDS ${objects} pe-writer ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/riscv64.ld
      COMMENT "Linking the UEFI image ${IMG_OUTPUT}"
      VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${image})
    set_target_properties(${target} PROPERTIES IMAGE_FILE ${image} EFI_ARCH ${IMG_ARCH})
    return()
  endif()
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${check_objects}
    COMMAND ${EFI_LINKER} ${EFI_LINK_FLAGS} ${EFI_${IMG_ARCH}_READ_ONLY_DATA}
            /machine:${EFI_${IMG_ARCH}_MACHINE} /subsystem:${IMG_SUBSYSTEM} /entry:${IMG_ENTRY}
            /map:${image}.map /out:${image} ${objects}
    ${set_machine}
    DEPENDS ${objects}
    COMMENT "Linking the UEFI image ${IMG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${image})
  set_target_properties(${target} PROPERTIES IMAGE_FILE ${image} EFI_ARCH ${IMG_ARCH})
endfunction()
