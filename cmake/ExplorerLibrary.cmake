# One static library per folder ("room") of the server, with its dependencies declared.
#
#   explorer_library(NAME <target> DIR <folder>
#                    SOURCES <file.cpp>... HEADERS <file.h>...
#                    [DEPS <explorer target>...] [LIBS <target_link_libraries arguments>...])
#   explorer_executable(NAME <target> DIR <folder> SOURCES <file.cpp>...
#                       [DEPS <explorer target>...] [LIBS ...])
#   explorer_check_includes()   once, after the last explorer_library/explorer_executable
#
# Files are named relative to DIR. Every project header a target's files include in quotes
# must belong to the target itself or to a target it reaches through DEPS; the check runs
# before anything is compiled, so an include that runs the wrong way fails the build.
# Two folder rules hold on top of that: platform targets depend on platform targets only,
# and one track never depends on another.

set(EXPLORER_INCLUDE_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckIncludes.cmake)

function(_explorer_record name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;HEADERS;DEPS;LIBS")
  foreach(dep IN LISTS arg_DEPS)
    if(name MATCHES "^platform" AND NOT dep MATCHES "^platform")
      message(FATAL_ERROR "${name}: platform targets may depend on platform targets only, not ${dep}")
    endif()
    if(name MATCHES "^track[0-9]" AND dep MATCHES "^track[0-9]")
      message(FATAL_ERROR "${name}: one track never depends on another (${dep})")
    endif()
  endforeach()
  set(files "")
  foreach(f IN LISTS arg_SOURCES arg_HEADERS)
    set(path "${dir}/${f}")
    if(NOT EXISTS "${CMAKE_SOURCE_DIR}/${path}")
      message(FATAL_ERROR "${name}: no file ${path}")
    endif()
    list(APPEND files "${path}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY EXPLORER_TARGETS ${name})
  set_property(GLOBAL PROPERTY EXPLORER_FILES_${name} ${files})
  set_property(GLOBAL PROPERTY EXPLORER_DEPS_${name} ${arg_DEPS})
  list(TRANSFORM arg_SOURCES PREPEND "${dir}/")
  list(TRANSFORM arg_HEADERS PREPEND "${dir}/")
  target_sources(${name} PRIVATE ${arg_SOURCES} ${arg_HEADERS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(arg_DEPS)
    target_link_libraries(${name} PUBLIC ${arg_DEPS})
  endif()
  if(arg_LIBS)
    target_link_libraries(${name} ${arg_LIBS})
  endif()
  add_dependencies(${name} explorer_include_check)
endfunction()

function(explorer_library)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DIR" "SOURCES;HEADERS;DEPS;LIBS")
  add_library(${arg_NAME} STATIC)
  _explorer_record(${arg_NAME} ${arg_DIR} SOURCES ${arg_SOURCES} HEADERS ${arg_HEADERS}
    DEPS ${arg_DEPS} LIBS ${arg_LIBS})
endfunction()

function(explorer_executable)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;DIR" "SOURCES;DEPS;LIBS")
  add_executable(${arg_NAME})
  _explorer_record(${arg_NAME} ${arg_DIR} SOURCES ${arg_SOURCES} DEPS ${arg_DEPS} LIBS ${arg_LIBS})
endfunction()

# The targets `name` reaches through DEPS, itself included.
function(_explorer_reach name out)
  set(seen ${name})
  set(todo ${name})
  while(todo)
    list(POP_FRONT todo t)
    get_property(deps GLOBAL PROPERTY EXPLORER_DEPS_${t})
    foreach(d IN LISTS deps)
      if(NOT d IN_LIST seen)
        list(APPEND seen ${d})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Writes the ownership and reach of every target for the check script and adds the check
# as a build step every explorer target waits for.
function(explorer_check_includes)
  get_property(targets GLOBAL PROPERTY EXPLORER_TARGETS)
  set(manifest "set(EXPLORER_TARGETS ${targets})\n")
  set(all_files "")
  foreach(t IN LISTS targets)
    get_property(files GLOBAL PROPERTY EXPLORER_FILES_${t})
    _explorer_reach(${t} reach)
    string(APPEND manifest "set(FILES_${t} ${files})\nset(REACH_${t} ${reach})\n")
    foreach(f IN LISTS files)
      string(APPEND manifest "set(\"OWNER_${f}\" ${t})\n")
    endforeach()
    list(APPEND all_files ${files})
  endforeach()
  set(manifest_file ${CMAKE_BINARY_DIR}/explorer_includes.cmake)
  file(CONFIGURE OUTPUT ${manifest_file} CONTENT "${manifest}" @ONLY)
  list(TRANSFORM all_files PREPEND "${CMAKE_SOURCE_DIR}/")
  set(stamp ${CMAKE_BINARY_DIR}/explorer_includes.ok)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DMANIFEST=${manifest_file}
            -DSTAMP=${stamp} -P ${EXPLORER_INCLUDE_CHECK_SCRIPT}
    DEPENDS ${all_files} ${manifest_file} ${EXPLORER_INCLUDE_CHECK_SCRIPT}
    COMMENT "Checking that includes follow the declared dependencies"
    VERBATIM)
  add_custom_target(explorer_include_check DEPENDS ${stamp})
endfunction()
