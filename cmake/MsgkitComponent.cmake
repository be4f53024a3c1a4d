# msgkit_component(<name> <source>...)
#
# One component of the kit: the library msgkit_<name>, also known as
# msgkit::<name>, static or shared as BUILD_SHARED_LIBS says.  Its headers
# are those of the folder that defines it, included as
# <msgkit/<folder>/<header>> in the build tree and installed alike.  Link
# dependencies follow with target_link_libraries(msgkit_<name> ...).
#
# Every component is recorded in the global property MSGKIT_COMPONENTS, from
# which the install rules take the libraries to install.

# The build tree reaches the kit's headers by the same paths as a user of the
# installed kit: include/msgkit/<folder> is a link to the source folder.
set(MSGKIT_BUILD_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)

function(msgkit_header_folder folder)
  set(link ${MSGKIT_BUILD_INCLUDE_DIR}/msgkit/${folder})
  if(NOT IS_SYMLINK ${link})
    file(MAKE_DIRECTORY ${MSGKIT_BUILD_INCLUDE_DIR}/msgkit)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${link} SYMBOLIC)
  endif()
endfunction()

function(msgkit_component name)
  get_filename_component(folder "${CMAKE_CURRENT_LIST_DIR}" NAME)
  msgkit_header_folder(${folder})
  add_library(msgkit_${name} ${ARGN})
  add_library(msgkit::${name} ALIAS msgkit_${name})
  target_include_directories(msgkit_${name} PUBLIC
    $<BUILD_INTERFACE:${MSGKIT_BUILD_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_property(GLOBAL APPEND PROPERTY MSGKIT_COMPONENTS ${name})
endfunction()

# msgkit_private_header(<header>...)
#
# Headers of the current folder that only the kit's own sources include;
# they are not installed.
function(msgkit_private_header)
  get_filename_component(folder "${CMAKE_CURRENT_LIST_DIR}" NAME)
  foreach(header ${ARGN})
    set_property(GLOBAL APPEND PROPERTY MSGKIT_PRIVATE_HEADERS ${folder}/${header})
  endforeach()
endfunction()

# msgkit_package(<name> DESCRIPTION <text> PARTS <component>... [REQUIRES <package>...])
#
# What a user links for one purpose: the target msgkit::<name> (the
# component itself when the package is one component of that name), the
# find_package(msgkit COMPONENTS <name>) component and the pkg-config file
# msgkit-<name>.pc (msgkit.pc for the package "kit").  PARTS are listed so
# that each comes before the parts it needs, the order a static link wants;
# REQUIRES names the packages the parts need in turn.
function(msgkit_package name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION" "PARTS;REQUIRES")
  if(TARGET msgkit_${name})
    if(NOT arg_PARTS STREQUAL name)
      message(FATAL_ERROR "msgkit_package: ${name} is a component; it can only package itself")
    endif()
  else()
    add_library(msgkit_${name} INTERFACE)
    add_library(msgkit::${name} ALIAS msgkit_${name})
    foreach(part ${arg_PARTS})
      target_link_libraries(msgkit_${name} INTERFACE msgkit::${part})
    endforeach()
    foreach(required ${arg_REQUIRES})
      target_link_libraries(msgkit_${name} INTERFACE msgkit::${required})
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY MSGKIT_PACKAGES ${name})
  set_property(GLOBAL PROPERTY MSGKIT_PACKAGE_${name}_DESCRIPTION "${arg_DESCRIPTION}")
  set_property(GLOBAL PROPERTY MSGKIT_PACKAGE_${name}_PARTS ${arg_PARTS})
  set_property(GLOBAL PROPERTY MSGKIT_PACKAGE_${name}_REQUIRES ${arg_REQUIRES})
endfunction()

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${MSGKIT_BUILD_INCLUDE_DIR}/msgkit/version.h @ONLY)
