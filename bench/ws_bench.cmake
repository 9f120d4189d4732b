# The allocation counter, and Boost.Beast's headers (libboost-dev) for comparison.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/allocation_count.cpp)
find_package(Boost REQUIRED)
target_link_libraries(${name} PRIVATE Boost::headers)
