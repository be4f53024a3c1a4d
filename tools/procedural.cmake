# Usage() for procedural modules, which hold no Tools object.
msgkit_component(plain_usage plain_usage.cpp)
target_link_libraries(msgkit_plain_usage PRIVATE msgkit::tools)

# The entry of a procedural server (exit hook, signals, the five pointers).
msgkit_component(procedural_main procedural_main.cpp)
target_link_libraries(msgkit_procedural_main PUBLIC msgkit::platform PRIVATE msgkit::tools msgkit::server_fix)
