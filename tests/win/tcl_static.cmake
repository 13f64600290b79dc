# The static Tcl of scripts/win-deps.sh (VESSEL_WIN_DEPS): tcl_start links it, with the
# system libraries its tclConfig.sh names, starts an interpreter under wine, runs Tcl_Init
# over the script library of the deps and evaluates a script.
set(tcl_config ${VESSEL_WIN_DEPS}/lib/tclConfig.sh)
file(STRINGS ${tcl_config} tcl_libs_line REGEX "^TCL_LIBS=")
string(REGEX REPLACE "^TCL_LIBS='(.*)'$" "\\1" tcl_libs "${tcl_libs_line}")
separate_arguments(tcl_libs UNIX_COMMAND "${tcl_libs}")
add_executable(tcl_start tcl_start.c)
target_compile_definitions(tcl_start PRIVATE STATIC_BUILD)
target_include_directories(tcl_start PRIVATE ${VESSEL_WIN_DEPS}/include)
target_link_libraries(tcl_start PRIVATE ${VESSEL_WIN_DEPS}/lib/libtcl86.a
  ${VESSEL_WIN_DEPS}/lib/libsodium.a ${tcl_libs})
add_test(NAME tcl_start COMMAND tcl_start ${VESSEL_WIN_DEPS}/lib/tcl8.6)
set_tests_properties(tcl_start PROPERTIES FIXTURES_REQUIRED wine
  PASS_REGULAR_EXPRESSION "^8\\.6\\.13 windows amd64 1 ba7816bf ok")
