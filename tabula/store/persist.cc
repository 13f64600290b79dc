// c4_Persist, so far the link between columns and the strategy they read from. The free
// space allocator, loading, committing and the aside store come with the datafile work and
// fill in OccupySpace, LookupAside and ApplyAside.
#include "tabula/store/persist.h"

#include "tabula/store/strategy.h"

c4_Persist::c4_Persist(c4_Strategy& strategy, bool owned, int mode)
    : _strategy(strategy), _owned(owned), _mode(mode) {}

c4_Persist::~c4_Persist() {
  // Columns release their segments (which may point into the strategy's image) before
  // their persist goes away, so the strategy can be deleted here.
  if (_owned) delete &_strategy;
}

// No allocator yet: loaded columns record nothing, so nothing can be handed out twice.
void c4_Persist::OccupySpace(t4_i32, t4_i32) {}

// No aside store yet: a column that names a diff can only come from a datafile committed
// aside, opened without its aside store. Answering "unknown" makes the column treat itself
// as damaged instead of following a reference that leads nowhere.
t4_i32 c4_Persist::LookupAside(int) {
  return -1;
}

void c4_Persist::ApplyAside(int, c4_Column&) {}
