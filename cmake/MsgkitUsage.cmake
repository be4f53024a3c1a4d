# msgkit_attach_usage(<target> <usage-file>)
#
# Makes the executable <target> carry the bytes of <usage-file>, exactly and
# without a terminating zero, in its non-loaded section QNX_usage, where the
# `use` utility reads them.  A relative <usage-file> is taken from the
# current source directory.
#
# The section is added after every link (the linker writes a fresh file),
# and a change of the usage file relinks the target, so the text in the
# executable never goes stale.  Call it in the directory that creates the
# target.

if(NOT CMAKE_OBJCOPY)
  find_program(CMAKE_OBJCOPY NAMES objcopy llvm-objcopy)
endif()

function(msgkit_attach_usage target usage_file)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "msgkit_attach_usage: no target named ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    message(FATAL_ERROR "msgkit_attach_usage: ${target} is not an executable")
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "msgkit_attach_usage: objcopy not found (set CMAKE_OBJCOPY)")
  endif()
  get_filename_component(file "${usage_file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "msgkit_attach_usage: usage file ${file} does not exist")
  endif()

  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${file}")
  # Removing first keeps the step repeatable should it run on a file that
  # already has the section.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}"
            --remove-section QNX_usage
            --add-section "QNX_usage=${file}"
            --set-section-flags QNX_usage=noload,readonly
            "$<TARGET_FILE:${target}>"
    COMMENT "Attaching usage text to ${target}"
    VERBATIM)
endfunction()
