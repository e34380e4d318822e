# qln_static_archives(VAR LIBRARY...): the static archive beside each shared
# library named (/usr/lib/.../libpng.a for /usr/lib/.../libpng.so), in the
# order given; VAR is left empty when any of them has none.
function(qln_static_archives var)
  set(archives "")
  foreach(library IN LISTS ARGN)
    string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${library}")
    if(archive STREQUAL library OR NOT EXISTS "${archive}")
      message(STATUS "${library}: no static archive beside it; the shared library is linked")
      set(${var} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND archives "${archive}")
  endforeach()
  set(${var} "${archives}" PARENT_SCOPE)
endfunction()
