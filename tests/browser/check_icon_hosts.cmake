# The preview page may load images from exactly the icon hosts the build allows, and its script
# trusts exactly those: the page's policy, the script's list and the build setting must agree.
#   cmake -DUI=companion/ui -DHOSTS=host1,host2 -P check_icon_hosts.cmake
string(REPLACE "," ";" wanted "${HOSTS}")
list(SORT wanted)

file(READ "${UI}/overlay-preview.html" page)
string(REGEX MATCH "img-src ([^;\"]*)" directive "${page}")
string(REGEX MATCHALL "https://[^ ]+" sources "${CMAKE_MATCH_1}")
set(policy_hosts "")
foreach(source IN LISTS sources)
  string(REPLACE "https://" "" host "${source}")
  list(APPEND policy_hosts "${host}")
endforeach()
list(SORT policy_hosts)
if(NOT policy_hosts STREQUAL wanted)
  message(FATAL_ERROR "the preview page's img-src names '${policy_hosts}', the build allows '${wanted}'")
endif()

file(READ "${UI}/overlay-preview.js" script)
string(REGEX MATCH "ICON_HOSTS = \\[([^]]*)\\]" ignored "${script}")
string(REGEX MATCHALL "\"[^\"]+\"" quoted "${CMAKE_MATCH_1}")
string(REPLACE "\"" "" script_hosts "${quoted}")
list(SORT script_hosts)
if(NOT script_hosts STREQUAL wanted)
  message(FATAL_ERROR "the preview script trusts '${script_hosts}', the build allows '${wanted}'")
endif()

# The operator page loads images from this machine only.
file(READ "${UI}/index.html" operator_page)
string(REGEX MATCH "img-src ([^;\"]*)" directive "${operator_page}")
if(NOT CMAKE_MATCH_1 STREQUAL "'self'")
  message(FATAL_ERROR "the operator page's img-src is '${CMAKE_MATCH_1}', not 'self' alone")
endif()
