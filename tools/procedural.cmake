# Usage() for procedural modules, which hold no Tools object.
msgkit_component(plain_usage plain_usage.cpp)
target_link_libraries(msgkit_plain_usage PRIVATE msgkit::tools)

