# Procedural engine: Run and the five callback pointers.
msgkit_component(server_fix server_fix.cpp)
target_link_libraries(msgkit_server_fix PUBLIC msgkit::platform PRIVATE msgkit::tools)
