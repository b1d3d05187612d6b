# SPDX-License-Identifier: MIT
# Fails the link of a UEFI image when its objects need what nothing provides at run time:
#  - a symbol that none of them defines: a compiler-emitted library call (memcpy, memset,
#    __chkstk), a C++ runtime hook (_Init_thread_header, __cxa_*, typeinfo), anything else;
#  - a global constructor (a .CRT$XC* section): nothing runs constructors in UEFI, so such a
#    global would link without complaint and stay unconstructed.
#   cmake -DNM=<llvm-nm> -DOBJDUMP=<llvm-objdump> -DOBJECTS=<a;b;...> -P CheckImageObjects.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NM} --undefined-only --just-symbol-name ${OBJECTS}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE failed_undefined)
execute_process(COMMAND ${NM} --defined-only --just-symbol-name ${OBJECTS}
                OUTPUT_VARIABLE defined RESULT_VARIABLE failed_defined)
if(failed_undefined OR failed_defined)
  message(FATAL_ERROR "${NM} could not read the image's objects")
endif()
string(REGEX REPLACE "[^\n]*:\n" "" undefined "${undefined}")
string(REGEX REPLACE "[^\n]*:\n" "" defined "${defined}")
string(REPLACE "\n" ";" undefined "${undefined}")
string(REPLACE "\n" ";" defined "${defined}")
list(REMOVE_ITEM undefined "")
list(REMOVE_DUPLICATES undefined)
list(REMOVE_ITEM undefined ${defined})
if(undefined)
  list(JOIN undefined ", " names)
  message(FATAL_ERROR "the image needs symbols that nothing in it defines: ${names}")
endif()

execute_process(COMMAND ${OBJDUMP} --section-headers ${OBJECTS}
                OUTPUT_VARIABLE sections RESULT_VARIABLE failed_sections)
if(failed_sections)
  message(FATAL_ERROR "${OBJDUMP} could not read the image's objects")
endif()
if(sections MATCHES "\\.CRT\\$XC")
  message(FATAL_ERROR "an object of the image has a global constructor (.CRT$XC section): "
                      "keep every global constant-initialised")
endif()
