# Avahi's service name join and split, the independent reading of DNS-SD names;
# a Linux library, so only in the Linux build (see linux_only.txt).
if(NOT CORVANTINE_WINDOWS)
  target_link_libraries(${target} PRIVATE avahi-common)
endif()
