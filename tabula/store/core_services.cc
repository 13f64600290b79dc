// What the store provides to the core: in-memory views and rows are handler sequences
// without a persist, so their columns are the same column formats that stored views use
// (they can be committed into a storage, relocated between blocks and restructured).
//
// The registration runs during static initialisation, ahead of every static object of
// default priority, so that even a view made by a program's own static constructors gets
// a handler sequence. Static archives only link members that something refers to: the
// store's link line names f4_StoreServices (-Wl,--undefined, see tabula/CMakeLists.txt,
// tabula.pc and the CMake package), which brings this file in whenever the store is
// linked, without any action of the program.
#include "tabula/core/memory_seq.h"
#include "tabula/store/handler_seq.h"

namespace {

c4_Sequence* CreateHandlerMemorySeq() {
  return new c4_HandlerSeq((c4_Persist*)nullptr);
}

struct Registration {
  Registration() { f4_SetMemorySeqFactory(CreateHandlerMemorySeq); }
};

// 101 is the earliest priority a program may use.
Registration registration __attribute__((init_priority(101)));

}  // namespace

// The symbol the link line asks for (see above); its value says nothing.
extern "C" const int f4_StoreServices = 1;
