# cmake -DSOURCE_DIR=DIR -DGRAPH=FILE -P check_include_edges.cmake
# GRAPH: one line a folder library, "FOLDER TARGET ALLOWED,FOLDERS,...", as
# cmake/include_edges.cmake writes it. Every #include "X/..." of a header or
# source directly in a listed folder must name a file of an allowed folder,
# or of a folder not listed (the longest listed folder that X/... lies in
# decides). Prints every include that breaks this and fails; prints nothing
# when all hold. Two folders that link each other fail too.
# APART (optional): "FOLDER=OTHER,OTHER|..." as sprindaval_keep_apart gave
# it: a listed folder that is FOLDER or lies in it and may include an OTHER
# folder (links its library) fails.
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${GRAPH}" lines)
set(folders "")
foreach(line IN LISTS lines)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 folder)
  list(APPEND folders "${folder}")
endforeach()

set(problems "")
# Layers link one way: two folders that may include each other are one
# circle, which no include check could order.
foreach(line IN LISTS lines)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 folder)
  list(GET fields 2 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  set(allowed_${folder} "${allowed}")
endforeach()
foreach(folder IN LISTS folders)
  foreach(other IN LISTS allowed_${folder})
    if(NOT other STREQUAL folder AND folder IN_LIST allowed_${other} AND folder STRLESS other)
      string(APPEND problems "  ${folder}/ and ${other}/ link each other\n")
    endif()
  endforeach()
endforeach()

string(REPLACE "|" ";" rules "${APART}")
foreach(rule IN LISTS rules)
  string(REPLACE "=" ";" pair "${rule}")
  list(GET pair 0 root)
  list(GET pair 1 others)
  string(REPLACE "," ";" others "${others}")
  foreach(folder IN LISTS folders)
    if(folder STREQUAL root OR folder MATCHES "^${root}/")
      foreach(other IN LISTS others)
        if(other IN_LIST allowed_${folder})
          string(APPEND problems "  ${folder}/ links the library of ${other}/, which no folder of ${root}/ may\n")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

foreach(line IN LISTS lines)
  string(REPLACE " " ";" fields "${line}")
  list(GET fields 0 folder)
  list(GET fields 1 target)
  list(GET fields 2 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  file(GLOB files "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(include IN LISTS includes)
      string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" path "${include}")
      get_filename_component(dir "${path}" DIRECTORY)
      # The longest listed folder that holds the included file.
      set(owner "")
      foreach(candidate IN LISTS folders)
        string(LENGTH "${candidate}" length)
        string(LENGTH "${owner}" best)
        if((dir STREQUAL candidate OR dir MATCHES "^${candidate}/") AND length GREATER best)
          set(owner "${candidate}")
        endif()
      endforeach()
      if(owner STREQUAL "" OR owner IN_LIST allowed)
        continue()
      endif()
      file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
      string(APPEND problems "  ${shown} includes ${path}, but ${target} does not link the library of ${owner}/\n")
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "Include edges that the build does not state or does not allow (link the library, or move the code):\n${problems}")
endif()
