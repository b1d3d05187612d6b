# SPDX-License-Identifier: MIT
# Builds the driver images from scratch in a fresh build tree, at another path and with the host
# code left out, and fails unless each is byte-identical to the image under test: two builds that
# share neither their path nor their configuration make the same bytes.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DBUILD_DIR=... "-DIMAGES=a.efi;b.efi"
#         -P CheckReproducible.cmake
# (each image at the same place under BUILD_DIR as in a fresh build tree)
set(dir ${WORK_DIR}/fresh-tree)
file(REMOVE_RECURSE ${dir})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G Ninja -DCRC32_HOST=OFF
  RESULT_VARIABLE configured OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir} RESULT_VARIABLE built OUTPUT_QUIET)
if(NOT configured EQUAL 0 OR NOT built EQUAL 0)
  message(FATAL_ERROR "clean build of the image in ${dir} failed")
endif()
foreach(image IN LISTS IMAGES)
  file(RELATIVE_PATH name ${BUILD_DIR} ${image})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E compare_files ${image} ${dir}/${name}
    RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "the image ${name} built in ${dir} differs from ${image}")
  endif()
  file(SIZE ${image} bytes)
  message(STATUS "two builds, one image of ${bytes} bytes: ${image}")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
