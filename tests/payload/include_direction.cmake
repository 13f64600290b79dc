# The include direction of the folders above the engine: payload/ includes nothing of tcl/,
# shell/ or tools/; shell/ (the runtime) nothing of tools/; tools/ nothing of tcl/ or shell/.
# Run as cmake -DSOURCE_DIR=<the source tree> -P include_direction.cmake.
set(rules
  "payload|tcl/|shell/|tools/"
  "shell|tools/"
  "tools|tcl/|shell/")
set(failures 0)
foreach(rule ${rules})
  string(REPLACE "|" ";" parts "${rule}")
  list(POP_FRONT parts folder)
  file(GLOB sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cc)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^#include \"")
    foreach(line ${includes})
      foreach(forbidden ${parts})
        if(line MATCHES "^#include \"${forbidden}")
          message(SEND_ERROR "${source}: ${line}: ${folder}/ must not include ${forbidden}")
          math(EXPR failures "${failures} + 1")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(failures EQUAL 0)
  message(STATUS "include direction: ok")
endif()
