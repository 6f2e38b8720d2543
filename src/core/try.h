// Propagation of a failed Result: the error goes back to the caller as it
// is, and the value is left in a variable of the caller's choosing.
//
//   QUARVELL_TRY(const fs::path folder, config_dir(dirs));   // returns the error
//   QUARVELL_TRY_VOID(create_private_folders(folder));
//
// The caller returns a Result of any value type.
#pragma once

#include <expected>
#include <utility>

#define QUARVELL_TRY_JOIN_(a, b) a##b
#define QUARVELL_TRY_NAME_(line) QUARVELL_TRY_JOIN_(quarvell_try_, line)
#define QUARVELL_TRY_AT_(tmp, declaration, ...)                        \
  auto tmp = (__VA_ARGS__);                                            \
  if (!tmp) return std::unexpected(std::move(tmp).error());            \
  declaration = std::move(*tmp)

// `declaration = value of expression`, or return its error.
#define QUARVELL_TRY(declaration, ...) QUARVELL_TRY_AT_(QUARVELL_TRY_NAME_(__LINE__), declaration, __VA_ARGS__)

// Return the error of an expression whose value is not needed.
#define QUARVELL_TRY_VOID(...)                                                      \
  do {                                                                              \
    if (auto quarvell_try_ = (__VA_ARGS__); !quarvell_try_)                         \
      return std::unexpected(std::move(quarvell_try_).error());                     \
  } while (false)
