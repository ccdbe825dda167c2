# cmake -DNAME=<folder> -DFOLDER=<src/folder path> -DSTAMP=<file> -P CheckRecordRoads.cmake
#
# A header lists the roads of its records once, as VEZ_<FOLDER>_<HEADER>_ROADS,
# and expands the list as extern declarations; the folder's codecs.cpp expands
# every such list of the folder, and only those, as the one compiled copy
# (json/record_roads.hpp). A list left out of codecs.cpp would otherwise show
# only as an undefined symbol wherever the road is first used, and a road
# written out by hand would escape the pairing altogether, so both stop the
# build here, before anything is compiled.

cmake_minimum_required(VERSION 3.25)

set(problems "")
set(listed "")

file(GLOB headers "${FOLDER}/*.hpp")
foreach(header IN LISTS headers)
  file(READ "${header}" text)
  get_filename_component(file_name "${header}" NAME)
  get_filename_component(stem "${header}" NAME_WE)
  string(TOUPPER "VEZ_${NAME}_${stem}_ROADS" expected)
  if(text MATCHES "extern template struct json::Record")
    string(APPEND problems "\n  src/${NAME}/${file_name}: a road declared by hand; list it in ${expected}")
  endif()
  string(REGEX MATCHALL "\n#define VEZ_[A-Z0-9_]+_ROADS\\(" defined "${text}")
  if(NOT defined)
    continue()
  endif()
  if(NOT defined STREQUAL "\n#define ${expected}(")
    string(APPEND problems "\n  src/${NAME}/${file_name}: its one list of roads is named ${expected}")
  endif()
  if(NOT text MATCHES "\n${expected}\\(VEZ_ROADS_EXTERN\\)")
    string(APPEND problems "\n  src/${NAME}/${file_name}: ${expected} is not expanded with VEZ_ROADS_EXTERN")
  endif()
  list(APPEND listed "${expected}")
endforeach()

set(expanded "")
set(codecs "${FOLDER}/codecs.cpp")
if(EXISTS "${codecs}")
  file(READ "${codecs}" text)
  if(text MATCHES "template struct json::Record")
    string(APPEND problems "\n  src/${NAME}/codecs.cpp: a road instantiated by hand; list it in its header")
  endif()
  string(REGEX MATCHALL "VEZ_[A-Z0-9_]+_ROADS\\(VEZ_ROADS_INSTANTIATE\\)" found "${text}")
  foreach(expansion IN LISTS found)
    string(REPLACE "(VEZ_ROADS_INSTANTIATE)" "" list_name "${expansion}")
    list(APPEND expanded "${list_name}")
  endforeach()
endif()

foreach(list_name IN LISTS listed)
  if(NOT list_name IN_LIST expanded)
    string(APPEND problems "\n  src/${NAME}/codecs.cpp: ${list_name}(VEZ_ROADS_INSTANTIATE) is missing")
  endif()
endforeach()
foreach(list_name IN LISTS expanded)
  if(NOT list_name IN_LIST listed)
    string(APPEND problems "\n  src/${NAME}/codecs.cpp: ${list_name} is not a list of a header of src/${NAME}")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "The record roads of src/${NAME} are out of step:${problems}")
endif()
file(TOUCH "${STAMP}")
