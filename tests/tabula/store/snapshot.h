// Shared by the snapshot test's worker (snapshot_worker.cc, writer and reader processes
// that run until they are killed) and its driver (snapshot_test.cc): the storage they
// meet in, and the check that one version of it is whole.
//
// The storage holds accounts and a log. Every commit of a writer moves an amount from one
// account to another and appends that transfer to the log, in the same commit, so in
// every version the balances are the starting balances plus the transfers of the log, and
// the log holds each writer's transfers numbered 1, 2, 3, ... without a gap.
#ifndef TESTS_TABULA_STORE_SNAPSHOT_H_
#define TESTS_TABULA_STORE_SNAPSHOT_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tabula/core/property.h"
#include "tabula/core/view.h"
#include "tabula/store/storage.h"

const char kSnapshotStructure[] =
    "accounts[id:I,balance:L,note:B],log[writer:I,seq:I,from:I,to:I,amount:I]";
const int kSnapshotAccounts = 64;
const int64_t kSnapshotStartBalance = 1000;

struct SnapshotProps {
  c4_IntProp id{"id"}, writer{"writer"}, seq{"seq"}, from{"from"}, to{"to"}, amount{"amount"};
  c4_LongProp balance{"balance"};
  c4_BytesProp note{"note"};
};

// Writes the starting version: every account with the starting balance, an empty log.
inline bool SnapshotCreate(const std::string& path) {
  SnapshotProps p;
  c4_Storage st(path.c_str(), c4_Storage::kReadWrite);
  if (st.LoadState() != c4_Persist::kNoDatafile || !st.SetStructure(kSnapshotStructure))
    return false;
  c4_View accounts = st.View("accounts");
  for (int a = 0; a < kSnapshotAccounts; ++a) {
    c4_Row row;
    p.id(row) = a;
    p.balance(row) = kSnapshotStartBalance;
    accounts.Add(row);
  }
  return st.Commit();
}

// Checks one version; empty when it is whole, else what is wrong. lastSeq receives, per
// writer, the number of its last transfer in the log.
inline std::string SnapshotCheck(c4_Storage& st, std::map<int, int>* lastSeq = nullptr) {
  SnapshotProps p;
  c4_View accounts = st.View("accounts"), log = st.View("log");
  if (accounts.GetSize() != kSnapshotAccounts)
    return "the accounts view has " + std::to_string(accounts.GetSize()) + " rows";
  std::vector<int64_t> expected(kSnapshotAccounts, kSnapshotStartBalance);
  std::map<int, int> seqs;
  for (int r = 0; r < log.GetSize(); ++r) {
    const int writer = p.writer(log[r]), seq = p.seq(log[r]), from = p.from(log[r]),
              to = p.to(log[r]), amount = p.amount(log[r]);
    if (from < 0 || from >= kSnapshotAccounts || to < 0 || to >= kSnapshotAccounts)
      return "log row " + std::to_string(r) + " names no account";
    int& last = seqs[writer];
    if (seq != last + 1)
      return "writer " + std::to_string(writer) + " has transfer " + std::to_string(seq) +
             " after " + std::to_string(last);
    last = seq;
    expected[(size_t)from] -= amount;
    expected[(size_t)to] += amount;
  }
  int64_t sum = 0;
  for (int a = 0; a < kSnapshotAccounts; ++a) {
    const int64_t balance = p.balance(accounts[a]);
    sum += balance;
    if ((int)p.id(accounts[a]) != a || balance != expected[(size_t)a])
      return "account " + std::to_string(a) + " holds " + std::to_string(balance) +
             ", the log says " + std::to_string(expected[(size_t)a]);
  }
  if (sum != kSnapshotAccounts * kSnapshotStartBalance)
    return "the balances sum to " + std::to_string(sum);
  if (lastSeq != nullptr) *lastSeq = seqs;
  return "";
}

#endif  // TESTS_TABULA_STORE_SNAPSHOT_H_
