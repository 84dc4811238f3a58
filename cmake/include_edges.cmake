# Include edges stated in CMake. A folder's library is the folder's headers
# and sources; a file may include the headers of its own folder and of the
# folders whose libraries its library links (directly or through them).
# Everything else is an include that the build does not state: it fails the
# configure, and the unit test include_edges checks the tree again against
# the graph the configure wrote (so an include added since is caught without
# configuring anew). Folders that registered no library are not checked.
#
#   sprindaval_folder_library(TARGET)  in a folder's CMakeLists.txt, after
#                                      its target_link_libraries
#   sprindaval_keep_apart(FOLDER OTHER...)
#                                      no library of FOLDER or of a folder in
#                                      it may link an OTHER folder's library
#                                      (so none of them includes its headers)
#   sprindaval_check_include_edges()   once, after every folder

function(sprindaval_folder_library target)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY SPRINDAVAL_FOLDER_LIBRARIES "${folder}=${target}")
endfunction()

function(sprindaval_keep_apart folder)
  list(JOIN ARGN "," others)
  set_property(GLOBAL APPEND PROPERTY SPRINDAVAL_KEPT_APART "${folder}=${others}")
endfunction()

# The targets `target` links, directly or through others, into `out`.
function(_sprindaval_link_closure target out)
  set(seen "")
  set(todo "${target}")
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET "${t}" OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${t}")
    get_target_property(type "${t}" TYPE)
    set(libs "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct "${t}" LINK_LIBRARIES)
      if(direct)
        list(APPEND libs ${direct})
      endif()
    endif()
    get_target_property(iface "${t}" INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND libs ${iface})
    endif()
    foreach(lib IN LISTS libs)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
      list(APPEND todo "${lib}")
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

function(sprindaval_check_include_edges)
  get_property(entries GLOBAL PROPERTY SPRINDAVAL_FOLDER_LIBRARIES)
  set(graph "")
  foreach(entry IN LISTS entries)
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 folder)
    list(GET pair 1 target)
    _sprindaval_link_closure("${target}" linked)
    set(allowed "${folder}")
    foreach(other IN LISTS entries)
      string(REPLACE "=" ";" opair "${other}")
      list(GET opair 0 ofolder)
      list(GET opair 1 otarget)
      if(otarget IN_LIST linked)
        list(APPEND allowed "${ofolder}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    string(REPLACE ";" "," allowed "${allowed}")
    string(APPEND graph "${folder} ${target} ${allowed}\n")
  endforeach()
  set(graph_file "${PROJECT_BINARY_DIR}/include_edges.txt")
  file(WRITE "${graph_file}" "${graph}")
  # The rules of sprindaval_keep_apart, '|' between them (a ';' would split
  # the command's argument).
  get_property(apart GLOBAL PROPERTY SPRINDAVAL_KEPT_APART)
  list(JOIN apart "|" apart)
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DGRAPH=${graph_file} "-DAPART=${apart}"
                          -P "${PROJECT_SOURCE_DIR}/cmake/check_include_edges.cmake"
                  RESULT_VARIABLE result ERROR_VARIABLE problems)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${problems}")
  endif()
  set(SPRINDAVAL_INCLUDE_EDGES_GRAPH "${graph_file}" PARENT_SCOPE)
  set(SPRINDAVAL_INCLUDE_EDGES_APART "${apart}" PARENT_SCOPE)
endfunction()
