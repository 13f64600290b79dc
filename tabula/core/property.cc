// c4_Property and the process-wide name registry. A property's id indexes two parallel
// registry arrays: the name as first written and the number of live property objects with
// that id. Sequences find columns by id, so names are compared only when a property is
// made. Names match without regard to case and regardless of type.
#include "tabula/core/property.h"

#include <strings.h>

#include "tabula/core/array.h"
#include "tabula/core/view.h"

namespace {

c4_StringArray* sNames = nullptr;
c4_DWordArray* sUseCounts = nullptr;

// Ids are 16-bit signed.
const int kMaxIds = 32768;

// Bit 5 distinguishes ASCII lower from upper case; clearing it makes a cheap pre-test
// before the full case-insensitive comparison.
const int kCaseBit = 0x20;

bool SameName(const char* stored, const char* name) {
  if (((stored[0] ^ name[0]) & ~kCaseBit) != 0) return false;
  return strcasecmp(stored, name) == 0;
}

int ClaimId(const char* name) {
  if (sNames == nullptr) {
    sNames = new c4_StringArray;
    sUseCounts = new c4_DWordArray;
  }

  int n = sNames->GetSize();
  for (int id = n - 1; id >= 0; --id) {
    if (SameName(sNames->GetAt(id), name)) return id;
  }
  for (int id = 0; id < n; ++id) {
    if (sUseCounts->GetAt(id) == 0) {
      sNames->SetAt(id, name);
      return id;
    }
  }
  // Every one of the 32768 ids is in use by a live property of another name. Such a
  // property gets no id (kNoId): it is counted nowhere, has the empty name, and every
  // sequence treats it as a column that does not exist (reads yield the default, writes
  // and new columns are refused). The process keeps running; whoever made the property
  // (a structure being loaded, a script) can see IsValid() false and refuse.
  if (n >= kMaxIds) return c4_Property::kNoId;
  sNames->Add(name);
  sUseCounts->Add(0);
  return n;
}

}  // namespace

c4_Property::c4_Property(char type, const char* name) : _id(0), _type(type) {
  _id = (short)ClaimId(name ? name : "");
  Refs(+1);
}

c4_Property::c4_Property(const c4_Property& other) : _id(other._id), _type(other._type) {
  Refs(+1);
}

c4_Property::~c4_Property() {
  Refs(-1);
}

c4_Property& c4_Property::operator=(const c4_Property& other) {
  other.Refs(+1);
  Refs(-1);
  _id = other._id;
  _type = other._type;
  return *this;
}

const char* c4_Property::Name() const {
  return IsValid() ? sNames->GetAt(_id) : "";
}

int c4_Property::Refs(int diff) const {
  if (!IsValid()) return 0;
  t4_i32& count = sUseCounts->ElementAt(_id);
  count += diff;
  return count;
}

void c4_Property::CleanupInternalData() {
  delete sNames;
  delete sUseCounts;
  sNames = nullptr;
  sUseCounts = nullptr;
}

c4_Reference c4_Property::operator()(const c4_RowRef& row) const {
  return c4_Reference(row, *this);
}

c4_View c4_Property::operator,(const c4_Property&prop) const {
  return (c4_View(*this), prop);
}
