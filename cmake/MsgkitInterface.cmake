# msgkit_check_interface(<target> <description>...)
#
# Ties each interface description (docs/interfaces.md) to the C++ protocol
# header it names: a generated source of <target> asserts at compile time
# the offset, size and signedness of every field of every layout that
# names a C++ struct, the struct's size, and the value of every named
# constant.  A description and header that drift apart fail the build
# with a message naming the file, line and field.  <target> must reach the
# headers (msgkit::protocol for the kit's own).
#
# msgkit_attach_interface(<target> <description>...)
#
# The same check, and the executable <target> publishes the descriptions
# with every name it attaches (the platform writes them beside the name;
# `msgkit describe NAME` reads them).  The service's own description comes
# first, then those it extends (the generic server's, for a kit server).
#
# A relative <description> is taken from the current source directory.
# The tool that reads the descriptions is this build's msgkit-interface;
# in a project that found an installed msgkit, the installed one
# (MSGKIT_INTERFACE_COMMAND, which find_package sets).

function(_msgkit_interface mode target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "msgkit_${mode}_interface: no target named ${target}")
  endif()
  if(ARGC LESS 3)
    message(FATAL_ERROR "msgkit_${mode}_interface: no description given for ${target}")
  endif()
  if(TARGET msgkit-interface)
    set(tool msgkit-interface)
  elseif(MSGKIT_INTERFACE_COMMAND)
    set(tool "${MSGKIT_INTERFACE_COMMAND}")
  else()
    message(FATAL_ERROR "msgkit_${mode}_interface: no msgkit-interface (set MSGKIT_INTERFACE_COMMAND)")
  endif()
  set(files "")
  foreach(description ${ARGN})
    get_filename_component(file "${description}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "msgkit_${mode}_interface: description ${file} does not exist")
    endif()
    list(APPEND files "${file}")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_interface_${mode}.cpp")
  set(verb check)
  if(mode STREQUAL "attach")
    set(verb embed)
  endif()
  add_custom_command(OUTPUT "${out}"
    COMMAND ${tool} ${verb} "${out}" ${files}
    DEPENDS ${files} ${tool}
    COMMENT "Reading the interface description of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

function(msgkit_check_interface target)
  _msgkit_interface(check ${target} ${ARGN})
endfunction()

function(msgkit_attach_interface target)
  _msgkit_interface(check ${target} ${ARGN})
  _msgkit_interface(attach ${target} ${ARGN})
endfunction()
