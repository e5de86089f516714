# Settings of the deployment that the version check and the page rely on, fixed when the
# build is configured: the hubra API base addresses the check may ask ("http://host:port",
# separated by ";"), the hosts whose https links pass as the support group's, and the
# support address shown instead of any other link. No hubra node is published for this deployment yet;
# a build with the test suites trusts the tests' fake hubra on a fixed loopback port, which
# only a test's own network namespace serves.
if(QB_BUILD_TESTS)
  set(qb_default_trusted_hubras "http://127.0.0.1:47399")
else()
  set(qb_default_trusted_hubras "")
endif()
set(QB_TRUSTED_HUBRAS "${qb_default_trusted_hubras}" CACHE STRING "Hubra API bases the version check may ask (;-separated)")
# The Nostr relays of the discovery (;-separated ws:// or wss:// URLs); empty: the 30 built-in
# public relays. A build with the test suites uses one local relay on a fixed loopback port,
# which only a test's own network namespace serves, so no test reaches a public relay.
if(QB_BUILD_TESTS)
  set(qb_default_nostr_relays "ws://127.0.0.1:47402")
else()
  set(qb_default_nostr_relays "")
endif()
set(QB_NOSTR_RELAYS "${qb_default_nostr_relays}" CACHE STRING "Nostr relays of the discovery (;-separated); empty: the built-in list")
set(QB_SUPPORT_HOSTS "quillbeam.app" CACHE STRING "Hosts of the https support links passed on to the page (;-separated)")
set(QB_SUPPORT_URL "https://quillbeam.app/soporte" CACHE STRING "The built-in support address")

# Each value becomes a C++ string literal: refuse what would need escaping.
function(qb_literal_list out values)
  set(items "")
  foreach(v IN LISTS values)
    if(NOT v MATCHES "^[A-Za-z0-9._~:/?#@!$&'()*+,=%-]+$")
      message(FATAL_ERROR "build setting value not allowed: '${v}'")
    endif()
    list(APPEND items "\"${v}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()
qb_literal_list(QB_TRUSTED_HUBRAS_LITERALS "${QB_TRUSTED_HUBRAS}")
qb_literal_list(QB_SUPPORT_HOSTS_LITERALS "${QB_SUPPORT_HOSTS}")
qb_literal_list(QB_NOSTR_RELAYS_LITERALS "${QB_NOSTR_RELAYS}")
qb_literal_list(QB_SUPPORT_URL_LITERAL "${QB_SUPPORT_URL}")
if(QB_SUPPORT_URL_LITERAL STREQUAL "")
  set(QB_SUPPORT_URL_LITERAL "\"\"")
endif()
set(qb_build_settings_dir ${CMAKE_CURRENT_BINARY_DIR}/build_settings)
configure_file(${CMAKE_CURRENT_LIST_DIR}/quillbeam_build_settings.h.in
  ${qb_build_settings_dir}/quillbeam_build_settings.h @ONLY)
target_include_directories(qb_desktop PRIVATE ${qb_build_settings_dir})
