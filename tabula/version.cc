// Version of the Tabula engine, kept in one place so tools, the command layer and the
// installed library (its SONAME, tabula.pc, the CMake package) agree.
#include "tabula/tabula.h"

namespace tabula {
const char* const kVersion = "2.4.9.2";
}  // namespace tabula
