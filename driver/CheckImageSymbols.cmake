# Fails the link of a UEFI image when its objects need a symbol that none of them defines:
cmake_minimum_required(VERSION 3.25)
# a compiler-emitted library call (memcpy, memset, __chkstk), a C++ runtime hook
# (_Init_thread_header, __cxa_*, typeinfo) or anything else that nothing provides at run time.
#   cmake -DNM=<llvm-nm> -DOBJECTS=<a;b;...> -P CheckImageSymbols.cmake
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
