// What the account's ledger of locks says, read by a test (files/lock_ledger.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "files/checkouts.h"
#include "files/lock_ledger.h"

namespace quarvell::testing {

// The paths of `repo` whose requests the ledger keeps unanswered (asked of
// the server, their answers never recorded); none when the ledger is held
// by a command or cannot be read.
inline std::optional<files::PathSet> ledger_asks(const files::AccountLedger& ledger, const std::string& repo) {
  auto held = files::LedgerHold::acquire(ledger, std::chrono::milliseconds(0));
  if (!held) return std::nullopt;
  files::PathSet asked;
  for (const files::LedgerEntry* entry : held->entries(repo))
    if (entry->pending()) asked.insert(entry->path);
  return asked;
}

// The workspace the ledger says holds `path` of `repo` ("" for none).
inline std::string ledger_holder(const files::AccountLedger& ledger, const std::string& repo, const std::string& path) {
  auto held = files::LedgerHold::acquire(ledger, std::chrono::milliseconds(0));
  if (!held) return "(ledger busy)";
  const files::LedgerEntry* entry = held->find(repo, path);
  return entry == nullptr ? std::string() : entry->holder;
}

}  // namespace quarvell::testing
