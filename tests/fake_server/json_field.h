// Reading a key of a JSON value the double was sent or keeps: a const
// operator[] with a key the object lacks is undefined behaviour (a request
// without an optional key was refused at random), so every read goes
// through `find`.
#pragma once

#include <string>
#include <string_view>

namespace quarvell::fake_server {

// The value at `key`, or null when the value is not an object or has no such key.
template <class Json>
const Json& field(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(std::string(key));
  return found == object.end() ? kNull : *found;
}

}  // namespace quarvell::fake_server
