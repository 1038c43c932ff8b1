# core/platform/ holds one source per operating system where they differ: X_posix.cpp and
# X_windows.cpp, or a plain X.cpp that X_windows.cpp replaces on Windows. Keeps the sources of
# this system in the list and drops the others.
function(tavilo_platform_sources list_var)
  set(sources ${${list_var}})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
    foreach(source IN LISTS sources)
      if(source MATCHES "^(.*)_windows\\.cpp$")
        list(REMOVE_ITEM sources "${CMAKE_MATCH_1}.cpp")
      endif()
    endforeach()
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.(cpp|h)$")
  endif()
  set(${list_var} ${sources} PARENT_SCOPE)
endfunction()
