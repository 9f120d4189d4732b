# The slow-reading hub is the Tessary stand-in, run as a child process.
target_link_libraries(${name} PRIVATE tessary_standin)
