// A control channel of the quarvell-fake-server program for end-to-end tests:
// one JSON object per line on standard input changes the running server (a
// commit by another user, a repository, a fault), and each is answered by one
// JSON line on standard output once it is done.
//
//   {"op":"add_repository","name":"Assets"}                      -> {"ok":true,"id":3}
//   {"op":"put_file","repository_id":3,"path":"a.txt","content":"x","author":"artist"}
//   {"op":"put_generated_file","repository_id":3,"path":"big.bin","size":1048576,"seed":7}
//   {"op":"lock","repository_id":3,"path":"a.txt","username":"artist"}  -> {"ok":true,"id":"..."}
//   {"op":"force_release","repository_id":3,"path":"a.txt"}   -> {"ok":true,"released":true}  (an administrator's)
//   {"op":"set_clock_offset","seconds":-60}    the server's clock a minute behind this machine's
//   {"op":"fault","method":"PUT","path_pattern":"/api/files/{repo}/chunks/{hash}","kind":"delay","delay_ms":200}
//   {"op":"fault","path_pattern":"/downloads/client/{name}","kind":"stall","after_bytes":100,"chunked":false,"hold_ms":3000}
//   {"op":"fault","method":"GET","path_pattern":"/api/builds/{repo}/{build}/file","kind":"delay","delay_ms":500,"skip":1}
//      (kinds: delay, status, drop, truncate or stall with "after_bytes" (or "truncate_after"); "skip" lets that many through first)
//   {"op":"fault","method":"POST","path_pattern":"/api/locks/{repo}/release","kind":"delay","delay_ms":200,"times":1,
//    "take_for":"alice","repository_id":3}   while held, alice takes each free path the body names (another machine)
//   {"op":"taken_by_faults"}                  -> {"ok":true,"taken":[{"path":"a.txt","id":"..."}]}  (and forgets them)
//   {"op":"fault","method":"POST","path_pattern":"/api/files/{repo}/checkout","kind":"delay","times":1,
//    "then":{"method":"GET","path_pattern":"/api/locks/{repo}/status","kind":"status","status":503,"times":3}}
//      (once answered, the "then" fault is set: the looks right after the answer fail)
//   {"op":"clear_faults"}
//   {"op":"set_vendor_file","path":"/downloads/client/latest.json","content":"{...}"}
//   {"op":"add_task_column","repository_id":3,"name":"Todo","is_done":false}  -> {"ok":true,"id":4}
//   {"op":"add_tasks","repository_id":3,"column_id":4,"title":"Task","count":50}  -> {"ok":true,"id":5}
//   {"op":"publish_binaries","repository_id":3,"platform":"Linux","engine_version":"5.3",
//    "files":[{"path":"Binaries/Linux/libGame.so","content":"..."}]}           -> {"ok":true,"id":1}
//   {"op":"add_notification","username":"demo","repository_id":3,"message":"a.txt changed"}
//   {"op":"add_audit_entries","username":"demo","action":"update","entity_type":"user","count":40}
//   {"op":"set_server_release","version":"1.1.0"}      the vendor's manifest names this release
//   {"op":"stage_server_update","statuses":["downloading","installing"],"version":"1.1.0"}
#pragma once

#include <string>

namespace quarvell::fake_server {

class FakeServer;

// Carries out one control line; returns the reply line (without newline).
std::string run_control_line(FakeServer& server, const std::string& line);

}  // namespace quarvell::fake_server
