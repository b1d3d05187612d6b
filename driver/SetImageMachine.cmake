# SPDX-License-Identifier: MIT
# Rewrites the COFF machine type of a linked PE image in place, for a processor whose UEFI
# binding names another value than the linker writes. Refuses a file that is not a PE image.
#   cmake -DIMAGE=<file.efi> -DMACHINE=0x01C2 -P SetImageMachine.cmake
cmake_minimum_required(VERSION 3.25)
find_program(DD dd REQUIRED)

# The offset of the PE signature stands at 0x3C, little-endian; the machine type follows the
# four signature bytes.
file(READ ${IMAGE} dos_magic LIMIT 2 HEX)
file(READ ${IMAGE} pe_offset_bytes OFFSET 60 LIMIT 4 HEX)
string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" pe_offset_hex "${pe_offset_bytes}")
math(EXPR pe_offset "0x${pe_offset_hex}")
file(READ ${IMAGE} signature OFFSET ${pe_offset} LIMIT 4 HEX)
if(NOT dos_magic STREQUAL "4d5a" OR NOT signature STREQUAL "50450000")
  message(FATAL_ERROR "${IMAGE} is not a PE image")
endif()

math(EXPR machine_offset "${pe_offset} + 4")
math(EXPR low "${MACHINE} & 0xFF")
math(EXPR high "(${MACHINE} >> 8) & 0xFF")
if(low EQUAL 0 OR high EQUAL 0)
  message(FATAL_ERROR "machine type ${MACHINE}: a zero byte cannot be written from here")
endif()
string(ASCII ${low} ${high} machine_bytes)
file(WRITE ${IMAGE}.machine "${machine_bytes}")
execute_process(COMMAND ${DD} if=${IMAGE}.machine of=${IMAGE} bs=1 seek=${machine_offset}
                        count=2 conv=notrunc status=none
                RESULT_VARIABLE failed)
file(REMOVE ${IMAGE}.machine)
if(failed)
  message(FATAL_ERROR "could not write the machine type into ${IMAGE}")
endif()
