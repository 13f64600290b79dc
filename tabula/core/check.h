// Self-checks of the engine's data structures. A class whose layout carries an invariant
// (the allocator's free pairs, a filter's row maps, a column's segments, ...) states it once
// as an AssertValid() method that checks it whole and, when it does not hold, stops the
// process with a message that names the class and what is broken. The methods exist in
// every build, so tests can run them; TB_CHECK_VALID calls them after each change only in
// the builds that define TABULA_CHECK_INVARIANTS (the sanitizer and fuzz builds), so that a
// fault shows where it starts and not where its damage is met. Elsewhere the calls vanish.
#ifndef TABULA_CORE_CHECK_H_
#define TABULA_CORE_CHECK_H_

#include <type_traits>

// Writes "<cls>: <what> (at <at>)" (without the position when at < 0) and aborts.
[[noreturn]] void f4_InvariantBroken(const char* cls, const char* what, long long at);

// The one form of each test inside an AssertValid().
inline void f4_Invariant(bool holds, const char* cls, const char* what, long long at = -1) {
  if (!holds) f4_InvariantBroken(cls, what, at);
}

// The structures grow to millions of entries, and a whole check after every change would
// make a loop of n changes cost n^2. Up to this many entries every change is checked; a
// larger structure is checked after each kCheckSpan-th part of its size in changes, which
// keeps the work per change near kCheckSpan entries however large it grows.
constexpr int kCheckSpan = 256;

// Whether the change just made to a structure of `size` entries is one to check; `pace`
// counts the changes since the last check (one counter per call site).
inline bool f4_CheckDue(long long size, unsigned& pace) {
  if (size <= kCheckSpan || (long long)++pace * kCheckSpan >= size) {
    pace = 0;
    return true;
  }
  return false;
}

// Checks obj when it goes out of scope: for methods that change a structure and return from
// many places.
template <typename T>
class c4_CheckOnReturn {
 public:
  c4_CheckOnReturn(const T& obj, bool due) : _obj(obj), _due(due) {}
  ~c4_CheckOnReturn() {
    if (_due) _obj.AssertValid();
  }
  c4_CheckOnReturn(const c4_CheckOnReturn&) = delete;
  c4_CheckOnReturn& operator=(const c4_CheckOnReturn&) = delete;

 private:
  const T& _obj;
  bool _due;
};

#ifdef TABULA_CHECK_INVARIANTS
// After a change to obj, a structure of `size` entries (0: one that checks in constant time).
#define TB_CHECK_VALID_SIZED(obj, size)                                      \
  do {                                                                       \
    static thread_local unsigned tb_check_pace_ = 0;                         \
    if (f4_CheckDue((long long)(size), tb_check_pace_)) (obj).AssertValid(); \
  } while (0)
// At every return from here on, for a structure of about `size` entries when called.
#define TB_CHECK_ON_RETURN_SIZED(obj, size)                                                 \
  static thread_local unsigned tb_return_pace_ = 0;                                         \
  c4_CheckOnReturn<std::remove_cv_t<std::remove_reference_t<decltype(obj)>>> tb_on_return_( \
      obj, f4_CheckDue((long long)(size), tb_return_pace_))
#else
#define TB_CHECK_VALID_SIZED(obj, size) \
  do {                                  \
  } while (0)
#define TB_CHECK_ON_RETURN_SIZED(obj, size) static_assert(true, "")
#endif
#define TB_CHECK_ON_RETURN(obj) TB_CHECK_ON_RETURN_SIZED(obj, 0)
#define TB_CHECK_VALID(obj) TB_CHECK_VALID_SIZED(obj, 0)

#endif  // TABULA_CORE_CHECK_H_
