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
