# Boost.Beast's headers (libboost-dev) for comparison.
find_package(Boost REQUIRED)
target_link_libraries(${name} PRIVATE Boost::headers)
