# kovra_warn_placeholders(NAME ...): one configure warning naming every
# setting among NAME ... that still holds a placeholder (a value with
# "example" in it or under ".invalid"). A build for real users sets them.
function(kovra_warn_placeholders)
  set(placeholders "")
  foreach(name ${ARGN})
    if("${${name}}" MATCHES "example|\\.invalid$")
      list(APPEND placeholders "${name}=${${name}}")
    endif()
  endforeach()
  if(placeholders)
    list(JOIN placeholders "\n  " shown)
    message(WARNING "These settings still hold placeholders; sign-in with them fails until "
                    "a real build sets them (-DNAME=value):\n  ${shown}")
  endif()
endfunction()
