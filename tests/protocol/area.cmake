# Avahi's service name join and split, the independent reading of DNS-SD names.
target_link_libraries(${target} PRIVATE avahi-common)
