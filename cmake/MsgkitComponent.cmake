# msgkit_component(<name> <source>...)
#
# One component of the kit: the static library msgkit_<name>, also known as
# msgkit::<name>, whose headers are those of the folder that defines it
# (installed under include/msgkit/<folder>).  Link dependencies follow with
# target_link_libraries(msgkit_<name> ...).
function(msgkit_component name)
  get_filename_component(folder "${CMAKE_CURRENT_LIST_DIR}" NAME)
  add_library(msgkit_${name} STATIC ${ARGN})
  add_library(msgkit::${name} ALIAS msgkit_${name})
  target_include_directories(msgkit_${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/msgkit/${folder}>)
endfunction()
