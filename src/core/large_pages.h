// Large-page advice for big buffers about to be written once (a reply of
// tens of megabytes): backed by 2 MiB pages, such a buffer takes a few
// dozen page faults instead of thousands of 4 KiB ones, each a trap into
// the kernel.
//
//   std::string body;
//   body.reserve(length);
//   advise_large_pages(body.data(), body.capacity());
#pragma once

#include <cstddef>

namespace quarvell {

// Advises the whole 2 MiB pages inside [data, data + size); buffers under
// 4 MiB are left alone. Only advice: where the system has no large pages,
// nothing changes.
void advise_large_pages(void* data, std::size_t size);

}  // namespace quarvell
