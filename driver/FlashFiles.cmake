# SPDX-License-Identifier: MIT
# The driver images as FFS files for a platform's flash, made by the project's own tool: DXE
# driver files with a TRUE dependency expression, the PE32 image, a UI and a version section.
set(CRC32_DRIVER_FFS_NAME 2E7B3331-6FB5-4982-8E07-6E1EA48D63DD)
set(CRC32_CONFIG_ENTRY_DRIVER_FFS_NAME 313F1B1C-77CC-4081-90EF-A26F21ED0B82)
set(CRC32_STRICT_DRIVER_FFS_NAME EEA8CF32-90DA-4CD9-BEBB-C80F9DFB34FD)

function(add_driver_ffs target image_target name ui directory)
  get_target_property(image ${image_target} IMAGE_FILE)
  string(REGEX REPLACE "\\.efi$" ".ffs" ffs ${image})
  add_custom_command(
    OUTPUT ${ffs}
    COMMAND crc32-section ffs --type driver --name ${name} --depex true --ui ${ui}
            --version ${PROJECT_VERSION} ${image} ${ffs}
    DEPENDS crc32-section ${image_target} ${image}
    COMMENT "Packing ${ui} as the FFS file ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${ffs})
  set_target_properties(${target} PROPERTIES FFS_FILE ${ffs})
  install(FILES ${ffs} DESTINATION share/crc32-section/${directory})
endfunction()

# The same names for every processor: a flash holds the files of its own processor only.
foreach(arch IN LISTS CRC32_ARCHITECTURES)
  set(suffix ${CRC32_${arch}_SUFFIX})
  add_driver_ffs(crc32_driver_ffs${suffix} crc32_driver${suffix} ${CRC32_DRIVER_FFS_NAME}
                 Crc32SectionExtract "${EFI_${arch}_DIRECTORY}")
  add_driver_ffs(crc32_driver_config_entry_ffs${suffix} crc32_driver_config_entry${suffix}
                 ${CRC32_CONFIG_ENTRY_DRIVER_FFS_NAME} Crc32SectionExtractConfigEntry
                 "${EFI_${arch}_DIRECTORY}")
  add_driver_ffs(crc32_driver_strict_ffs${suffix} crc32_driver_strict${suffix}
                 ${CRC32_STRICT_DRIVER_FFS_NAME} Crc32SectionExtractStrict
                 "${EFI_${arch}_DIRECTORY}")
endforeach()
