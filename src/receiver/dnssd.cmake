# DNS-SD advertiser library (qm_dnssd).
add_library(qm_dnssd STATIC ${CMAKE_CURRENT_SOURCE_DIR}/advertiser_stub.cc)
target_link_libraries(qm_dnssd PUBLIC qm_asio)
