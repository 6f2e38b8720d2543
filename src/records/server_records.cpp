/*
 * Turns a list of lock rows into JSON text with `to_json`.
 */
#include "records/server_records.h"

namespace quarvell::records {

std::string reply_lock_info_list(const std::vector<LockInfo>& locks) { return to_json(locks); }

}  // namespace quarvell::records
