# qln_library_soname(VAR LIBRARY): the name a shared library is loaded by
# (its SONAME, libtiff.so.6 for /usr/lib/.../libtiff.so), read with objdump,
# for a library opened at run time rather than linked.
function(qln_library_soname var library)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${library}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT dump MATCHES "SONAME +([^\n ]+)")
    message(FATAL_ERROR "${library}: no SONAME found with ${CMAKE_OBJDUMP} -p")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
