# libobs comes with the plug-in library, and starts on an X display.
find_package(X11 REQUIRED)
target_link_libraries(${name} PRIVATE X11::X11)
