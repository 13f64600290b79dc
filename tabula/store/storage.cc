// c4_Storage (see storage.h): choosing the strategy, creating the persist and the root
// sequence, naming top-level views, and the structure operations SetStructure and GetAs.
// Commits, rollbacks and serialisation are the persist's; the storage only keeps its view
// on whatever root the persist currently has.
#include "tabula/store/storage.h"

#include <strings.h>

#include <string>

#include "tabula/store/allocator.h"
#include "tabula/store/differ.h"
#include "tabula/store/field.h"
#include "tabula/store/handler_seq.h"
#include "tabula/store/strategy.h"

namespace {

// The property of a view whose name found no room in the name registry: it names no
// column, so such a view is always empty. (On the heap and never freed: a cell reference made
// from it may be alive until the process ends.)
const c4_Property& UnnamedViewProperty(const c4_Property& invalid) {
  static const c4_Property* unnamed = new c4_Property(invalid);
  return *unnamed;
}

}  // namespace

c4_Storage::c4_Storage() {
  Initialize(*new c4_Strategy, true, kReadOnly);
}

c4_Storage::c4_Storage(const char* name, int mode) {
  c4_FileStrategy* strategy = new c4_FileStrategy;
  strategy->DataOpen(name, mode);
  Initialize(*strategy, true, mode);
  c4_Persist* persist = Persist();
  if (strategy->IsValid()) persist->LoadAll();
  FollowRoot(persist);
}

c4_Storage::c4_Storage(c4_Strategy& strategy, bool owned, int mode) {
  Initialize(strategy, owned, mode);
  c4_Persist* persist = Persist();
  if (strategy.IsValid()) persist->LoadAll();
  FollowRoot(persist);
}

c4_Storage::c4_Storage(const c4_View& root) {
  c4_HandlerSeq* seq = dynamic_cast<c4_HandlerSeq*>(root.Sequence());
  if (seq != nullptr && seq->Persist() != nullptr && seq->IsRoot())
    c4_View::operator=(root);
  else
    Initialize(*new c4_Strategy, true, kReadOnly);
}

c4_Storage::~c4_Storage() {}

void c4_Storage::Initialize(c4_Strategy& strategy, bool owned, int mode) {
  c4_Persist* persist = new c4_Persist(strategy, owned, mode);
  c4_HandlerSeq* root = new c4_HandlerSeq(persist);
  root->DefineRoot();
  persist->SetRoot(root);
  c4_View::operator=(c4_View(root));
  if (const char* reason = strategy.OpenFailure()) persist->MarkUnopened(reason);
}

c4_HandlerSeq& c4_Storage::Root() const {
  return *(c4_HandlerSeq*)Sequence();
}

c4_Persist* c4_Storage::Persist() const {
  return Root().Persist();
}

c4_Strategy& c4_Storage::Strategy() const {
  return Persist()->Strategy();
}

void c4_Storage::FollowRoot(c4_Persist* persist) {
  if (persist != nullptr && persist->Root() != Sequence()) c4_View::operator=(persist->Root());
}

c4_Persist::LoadState c4_Storage::LoadState() const {
  c4_Persist* persist = Persist();
  return persist != nullptr ? persist->State() : c4_Persist::kNotLoaded;
}

const char* c4_Storage::Damage() const {
  c4_Persist* persist = Persist();
  return persist != nullptr ? persist->Damage() : nullptr;
}

const char* c4_Storage::Description(const char* name) {
  c4_HandlerSeq& root = Root();
  if (name == nullptr || *name == 0) return root.Description();
  const c4_Field* field = root.Definition();
  for (int i = 0; field != nullptr && i < field->NumSubFields(); ++i) {
    const c4_Field& sub = field->SubField(i);
    if (strcasecmp(sub.Name(), name) == 0) return root.UseTempBuffer(sub.DescribeSubFields());
  }
  return nullptr;
}

bool c4_Storage::SetStructure(const char* description) {
  c4_HandlerSeq& root = Root();
  // The text Description() just handed out describes the structure as it is.
  if (description == (const char*)root.Buffer().Contents()) return true;
  c4_Field* field = c4_Field::ParseStructure(description);
  if (field == nullptr) return false;
  if (!root.Restructure(*field, false)) {
    delete field;
    return false;
  }
  return true;
}

// The root gains a V column of that name when it has none; not being part of the structure,
// it lives only in memory. The reference uses the root handler's own property, so a name
// holds its registry slot only as long as this storage holds the column (interning one
// property per name for the whole process let scripts that touch many names use up the
// registry for everyone).
c4_ViewRef c4_Storage::View(const char* name) {
  c4_ViewProp prop(name);
  if (!prop.IsValid()) return c4_ViewRef(UnnamedViewProperty(prop)(GetAt(0)));
  const int column = AddProperty(prop);
  return c4_ViewRef(NthProperty(column)(GetAt(0)));
}

c4_View c4_Storage::GetAs(const char* description) {
  std::string desc = description;
  size_t bracket = desc.find('[');
  if (bracket != std::string::npos) {
    std::string name = desc.substr(0, bracket);
    const char* current = Description(name.c_str());
    if (current != nullptr &&
        strcasecmp(("[" + std::string(current) + "]").c_str(), desc.c_str() + bracket) == 0)
      return View(name.c_str());
  }

  c4_Field* parsed = c4_Field::ParseStructure(description);
  if (parsed == nullptr || parsed->NumSubFields() != 1) {
    delete parsed;
    return c4_View();
  }
  const c4_Field& wanted = parsed->SubField(0);
  std::string name = (const char*)wanted.Name();
  std::string added = "," + std::string(wanted.Description());
  const bool keep = added.find('[') != std::string::npos;

  std::string structure;
  const c4_Field* field = Root().Definition();
  for (int i = 0; field != nullptr && i < field->NumSubFields(); ++i) {
    const c4_Field& sub = field->SubField(i);
    if (strcasecmp(sub.Name(), name.c_str()) == 0) {
      if (wanted.Type() == c4_Property::kView) structure += added;  // reshaped in place
      added.clear();
    } else {
      structure += "," + std::string(sub.Description());
    }
  }
  if (keep) structure += added;  // a new view goes last
  delete parsed;

  if (!SetStructure(structure.empty() ? "" : structure.c_str() + 1)) return c4_View();
  return keep ? (c4_View)View(name.c_str()) : c4_View();
}

void c4_Storage::SetSync(bool on) {
  Strategy().SetSync(on);
}

bool c4_Storage::AutoCommit(bool flag) {
  return Persist()->AutoCommit(flag);
}

bool c4_Storage::Commit(bool full) {
  c4_Persist* persist = Persist();
  return persist != nullptr && persist->Commit(full);  // which refuses a storage without a file
}

const char* c4_Storage::CommitFailure() const {
  c4_Persist* persist = Persist();
  return persist != nullptr ? persist->CommitFailure() : c4_Persist::kNoFileReason;
}

bool c4_Storage::Rollback(bool full) {
  c4_Persist* persist = Persist();
  bool ok = persist != nullptr && persist->Strategy().IsValid() && persist->Rollback(full);
  FollowRoot(persist);
  return ok;
}

bool c4_Storage::SetAside(c4_Storage& aside) {
  c4_Persist* persist = Persist();
  if (persist == nullptr) return false;
  bool ok = persist->SetAside(aside);
  FollowRoot(persist);
  return ok;
}

c4_Storage* c4_Storage::GetAside() const {
  c4_Persist* persist = Persist();
  c4_Differ* differ = persist != nullptr ? persist->GetAside() : nullptr;
  return differ != nullptr ? &differ->AsideStorage() : nullptr;
}

bool c4_Storage::LoadFrom(c4_Stream& stream) {
  c4_HandlerSeq* loaded = c4_Persist::Load(&stream);
  if (loaded == nullptr) return false;
  c4_View source(loaded);
  SetSize(0);
  SetStructure(source.Description());
  InsertAt(0, source);
  return true;
}

bool c4_Storage::SaveTo(c4_Stream& stream) {
  return c4_Persist::Save(&stream, Root());
}

bool c4_Storage::FreeSpace(std::vector<t4_i32>& areas) const {
  areas.clear();
  c4_Persist* persist = Persist();
  const c4_Allocator* space = persist != nullptr ? persist->Allocator() : nullptr;
  if (space == nullptr) return false;
  // The first and last entries are the allocator's sentinels, not boundaries of free areas.
  for (int i = 1; i < space->GetSize() - 1; ++i) areas.push_back(space->GetAt(i));
  return true;
}
