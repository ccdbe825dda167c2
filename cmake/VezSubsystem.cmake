# vez_add_subsystem(<name> [RECURSE] [DEPENDS <name>...])
#
# Defines the library target vez_<name> from src/<name>/*.cpp, and with
# RECURSE from the .cpp files of its sub-folders too (a folder large enough to
# be grouped into sub-folders; the others keep sub-folders that build
# separately, such as the PDF module of attachments). Code includes headers by
# their path under src/ ("json/value.hpp", "server/queue/prompt_queue.hpp"),
# so src/ is a public include directory of every subsystem.
#
# A folder with no .cpp yet (header-only, or not written yet) becomes an
# INTERFACE library, so the project still configures and dependents still
# link. CONFIGURE_DEPENDS re-runs the glob at build time, so a newly added
# file is picked up without touching CMake.
function(vez_add_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "RECURSE" "" "DEPENDS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vez_add_subsystem(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()

  set(target vez_${name})
  list(TRANSFORM ARG_DEPENDS PREPEND vez_ OUTPUT_VARIABLE deps)

  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${name}/*.cpp")
  endif()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${deps} PRIVATE vez_options)
    vez_compile_together(${target})
    vez_check_record_roads(${name} ${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${target} INTERFACE ${deps})
  endif()

  # Test executables link every subsystem; they read the list from here.
  set_property(GLOBAL APPEND PROPERTY VEZ_SUBSYSTEM_TARGETS ${target})
endfunction()

# Nine tenths of what a source file costs to compile are the standard library
# and JSON headers it shares with its neighbours and the templates they
# instantiate, so the files of a folder are compiled in batches: one parse
# and one instantiation per batch instead of per file. Batches of 16 keep the
# largest folder's batches short enough to run side by side.
option(VEZ_UNITY "Compile each subsystem's sources in batches" ON)
set(VEZ_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per batch of a batched build")

function(vez_compile_together target)
  if(VEZ_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VEZ_UNITY_BATCH_SIZE})
  endif()
endfunction()

# Checks, before the folder is compiled and again whenever one of its headers
# or its codecs.cpp changes, that codecs.cpp compiles exactly the roads its
# headers declare extern (cmake/CheckRecordRoads.cmake).
function(vez_check_record_roads name target)
  set(folder "${PROJECT_SOURCE_DIR}/src/${name}")
  set(script "${PROJECT_SOURCE_DIR}/cmake/CheckRecordRoads.cmake")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/record_roads/${name}.checked")
  file(GLOB inputs CONFIGURE_DEPENDS "${folder}/*.hpp" "${folder}/codecs.cpp")
  add_custom_command(OUTPUT "${stamp}"
                     COMMAND "${CMAKE_COMMAND}" -DNAME=${name} -DFOLDER=${folder} -DSTAMP=${stamp} -P "${script}"
                     DEPENDS ${inputs} "${script}"
                     COMMENT "Checking the record roads of src/${name}"
                     VERBATIM)
  add_custom_target(${target}_roads DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_roads)
endfunction()
