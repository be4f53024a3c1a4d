# Usage() for procedural modules, which hold no Tools object.
add_library(msgkit_plain_usage STATIC ${CMAKE_CURRENT_LIST_DIR}/plain_usage.cpp)
add_library(msgkit::plain_usage ALIAS msgkit_plain_usage)
target_include_directories(msgkit_plain_usage PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/msgkit/tools>)
target_link_libraries(msgkit_plain_usage PRIVATE msgkit::tools)

# The entry of a procedural server (exit hook, signals, the five pointers).
add_library(msgkit_procedural_main STATIC ${CMAKE_CURRENT_LIST_DIR}/procedural_main.cpp)
add_library(msgkit::procedural_main ALIAS msgkit_procedural_main)
target_include_directories(msgkit_procedural_main PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_LIST_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/msgkit/tools>)
target_link_libraries(msgkit_procedural_main PUBLIC msgkit::platform PRIVATE msgkit::tools msgkit::server_fix)
