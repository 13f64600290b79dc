// c4_Sequence: the abstract, reference-counted table of rows behind every view, with the
// row operations all sequences share, the property-index cache, dependents, and the
// change-notification protocol (c4_Notifier) through which derived sequences follow their
// base.
#ifndef TABULA_CORE_SEQUENCE_H_
#define TABULA_CORE_SEQUENCE_H_

#include "tabula/core/array.h"
#include "tabula/core/bytes.h"
#include "tabula/core/property.h"

class c4_Handler;
class c4_Notifier;
class c4_Persist;

// The sequences that depend on one sequence, in attachment order (a removal moves the last
// entry into the freed place). Holds no reference counts of its own.
class c4_Dependencies {
 public:
  void Add(c4_Sequence* seq);
  // Returns whether entries remain; an unknown seq changes nothing and returns true.
  bool Remove(c4_Sequence* seq);
  // The position of seq in the list, or -1.
  int IndexOf(const c4_Sequence* seq) const;
  int NumDependencies() const { return _refs.GetSize(); }
  c4_Sequence* GetAt(int i) const { return (c4_Sequence*)_refs.GetAt(i); }

 private:
  c4_PtrArray _refs;
};

class c4_Sequence {
 public:
  c4_Sequence();
  c4_Sequence(const c4_Sequence&) = delete;
  c4_Sequence& operator=(const c4_Sequence&) = delete;

  virtual int Compare(int index, c4_Cursor cursor) const;
  virtual bool RestrictSearch(c4_Cursor cursor, int& pos, int& count);
  virtual int RemapIndex(int index, const c4_Sequence* seq) const;
  virtual int NumRows() const = 0;
  virtual void InsertAt(int index, c4_Cursor newElem, int count = 1);
  virtual void RemoveAt(int index, int count = 1);
  virtual void Move(int from, int to);
  virtual int NumHandlers() const = 0;
  virtual c4_Handler& NthHandler(int column) const = 0;
  virtual const c4_Sequence* HandlerContext(int column) const = 0;
  // Takes ownership of handler, also when it refuses it with a negative result.
  virtual int AddHandler(c4_Handler* handler) = 0;
  virtual c4_Handler* CreateHandler(const c4_Property& prop) = 0;
  virtual const char* Description();
  virtual int ItemSize(int index, int propId);
  virtual bool Get(int index, int propId, c4_Bytes& buffer);
  // The typed read of a numeric cell: size bytes at dest, as f4_CopyScalar makes them of
  // what Get gives, or zeros when Get finds no value. A sequence whose Get goes straight
  // to its handlers overrides it to skip the byte buffer.
  virtual void GetScalar(int index, int propId, void* dest, int size);
  virtual void Set(int index, const c4_Property& prop, const c4_Bytes& buffer);
  virtual c4_Notifier* PreChange(c4_Notifier& nf);
  virtual void PostChange(c4_Notifier& nf);

 protected:
  // Only DecRef deletes a sequence.
  virtual ~c4_Sequence();

 public:
  virtual void SetNumRows(int count) = 0;
  virtual c4_Persist* Persist() const;

  void IncRef();
  void DecRef();
  int NumRefs() const { return _refCount; }

  // Replaces a row with the values of newElem's row. Virtual because the shared version
  // writes this sequence's handlers at this sequence's row numbers: a sequence whose rows
  // map onto another's must refuse it or pass it on.
  virtual void SetAt(int index, c4_Cursor newElem);
  void Resize(int count);

  int NthPropId(int column) const;
  // The column holding propId, or -1. Called for every cell read, so a cached column is
  // answered here and only a miss goes on to scan the handlers.
  int PropIndex(int propId) {
    if ((unsigned)propId < (unsigned)_propertyLimit) {
      int cached = _propertyMap[propId];
      if (cached >= 0 && (_ownsColumns || CachedColumnHolds(cached, propId))) return cached;
    }
    return FindPropIndex(propId);
  }
  // Like PropIndex(id), but adds the column (with cleared values for existing rows) when
  // missing; a negative result is what AddHandler refused with. Inline: every cell write
  // asks it.
  int PropIndex(const c4_Property& prop) {
    int column = PropIndex(prop.GetId());
    return column >= 0 || !prop.IsValid() ? column : AddColumn(prop);
  }
  // PropIndex's answer when it comes from the cache of a sequence that owns its columns,
  // else -1 (the caller then asks PropIndex). Makes no calls, so that the hottest reads
  // stay free of the register saves a call needs.
  int OwnCachedColumn(int propId) const {
    if (!_ownsColumns || (unsigned)propId >= (unsigned)_propertyLimit) return -1;
    return _propertyMap[propId];
  }
  void ClearCache();

  c4_Bytes& Buffer();
  const char* UseTempBuffer(const char* text);

  void Attach(c4_Sequence* child);
  void Detach(c4_Sequence* child);
  c4_Dependencies* GetDependencies() const { return _dependents; }

  // Refused changes. A change this sequence cannot make (a row operation on a selection,
  // an insert a computed view's viewer refuses) changes nothing and leaves a failure
  // behind, readable through c4_View::Failure until ClearFailure. The first reason is kept
  // until cleared, as later refusals tend to follow from it; every refusal is counted, so
  // that a sequence that passes a change on to another can tell whether it was refused.
  const char* Failure() const { return _failure; }
  void MarkFailed(const char* reason);
  void ClearFailure() { _failure = nullptr; }
  unsigned NumFailures() const { return _numFailures; }

  // Changes. Every change of this sequence's rows or values counts at least once: each
  // one made through a notifier (which every row and value change makes) and the few
  // made past one (CountChange). Something computed from the rows, kept aside, is current
  // while the count has not moved. A restructure is no change of values.
  t4_i64 NumChanges() const { return _numChanges; }
  void CountChange() { ++_numChanges; }

 protected:
  // Declares that the handlers are this sequence's own and that it calls ClearCache
  // whenever it reorders or removes one (adding one at the end leaves every cached column
  // true). Its cached columns are then trusted without asking the handlers again; any
  // other sequence (a derived one, whose parent may change its columns without telling
  // it) re-checks each cached column before using it.
  void SetOwnsColumns() { _ownsColumns = true; }

 private:
  bool CachedColumnHolds(int column, int propId) const;
  int FindPropIndex(int propId);
  // PropIndex(prop) for a valid property without a column.
  int AddColumn(const c4_Property& prop);

  int _refCount;
  c4_Dependencies* _dependents;
  bool _ownsColumns;
  int _propertyLimit;
  short* _propertyMap;
  c4_Bytes* _tempBuf;
  const char* _failure;
  unsigned _numFailures;
  t4_i64 _numChanges;
};

// One change of one sequence, announced to its dependents before it happens (Start...)
// and completed for them after it (destructor).
class c4_Notifier {
 public:
  enum { kNone, kSetAt, kInsertAt, kRemoveAt, kMove, kSet };

  // Inline, as is the check in the destructor: every change makes a notifier (which
  // counts it), and most sequences have no dependents to tell.
  explicit c4_Notifier(c4_Sequence* origin)
      : _origin(origin),
        _chain(nullptr),
        _next(nullptr),
        _type(kNone),
        _index(0),
        _propId(0),
        _count(0),
        _cursor(nullptr),
        _bytes(nullptr) {
    origin->CountChange();
  }
  ~c4_Notifier() {
    if (_type != kNone || _chain != nullptr) Finish();
  }
  c4_Notifier(const c4_Notifier&) = delete;
  c4_Notifier& operator=(const c4_Notifier&) = delete;

  void StartSetAt(int index, c4_Cursor& cursor);
  void StartInsertAt(int index, c4_Cursor& cursor, int count);
  void StartRemoveAt(int index, int count);
  void StartMove(int from, int to);
  void StartSet(int index, int propId, const c4_Bytes& buffer);

  // The change announced: its kind (kNone before a Start...), the first row, the property
  // of a kSet, the row count (for kMove, the row's new place), the row a kSetAt or
  // kInsertAt copies (null for the other kinds) and the value of a kSet (else null).
  int Type() const { return _type; }
  int Index() const { return _index; }
  int PropId() const { return _propId; }
  int Count() const { return _count; }
  c4_Cursor* Cursor() const { return _cursor; }
  const c4_Bytes* Bytes() const { return _bytes; }

 private:
  void Notify();
  // The destructor's work once a change was announced.
  void Finish();

  c4_Sequence* _origin;
  c4_Notifier* _chain;
  c4_Notifier* _next;
  int _type;
  int _index;
  int _propId;
  int _count;
  c4_Cursor* _cursor;
  const c4_Bytes* _bytes;
};

#endif  // TABULA_CORE_SEQUENCE_H_
