# Run by the build (cmake -P) with SOURCE_DIR, MANIFEST and STAMP: fails when a file of an
# explorer target includes a project header that neither the target nor a target it
# depends on owns. Writes STAMP when every include is allowed.
cmake_minimum_required(VERSION 3.25)
include(${MANIFEST})

file(REMOVE ${STAMP})
set(failures "")
foreach(target IN LISTS EXPLORER_TARGETS)
  foreach(file IN LISTS FILES_${target})
    file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      set(owner "${OWNER_${included}}")
      if(owner)
        if(NOT owner IN_LIST REACH_${target})
          string(APPEND failures
            "  ${file} includes ${included} (${owner}), but ${target} does not depend on ${owner}\n")
        endif()
      elseif(EXISTS "${SOURCE_DIR}/${included}")
        string(APPEND failures
          "  ${file} includes ${included}, which no explorer_library lists\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes against the declared dependencies (see cmake/ExplorerLibrary.cmake):\n${failures}")
endif()
file(WRITE ${STAMP} "")
