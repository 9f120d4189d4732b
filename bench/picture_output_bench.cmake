# The allocation counter; libobs comes with the plug-in library, and starts on an X display.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/allocation_count.cpp)
find_package(X11 REQUIRED)
target_link_libraries(${name} PRIVATE X11::X11)
