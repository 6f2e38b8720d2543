// Reading a whole small file: the one reader lives in core (see
// core/text.h); the name stays here for the start-up code that uses it.
#pragma once

#include "core/text.h"

namespace quarvell::app {

using quarvell::read_file_if_present;

}  // namespace quarvell::app
