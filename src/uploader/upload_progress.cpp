#include "uploader/upload_progress.h"

namespace quarvell::uploader {

std::string upload_progress_json(const UploadProgress& progress) { return records::to_json(progress); }

void emit_upload_progress(platform::EventSink* events, const UploadProgress& progress) {
  if (events == nullptr) return;
  try {
    events->emit(kUploadProgressEvent, upload_progress_json(progress));
  } catch (...) {
    // Progress is fire-and-forget: a page that cannot take it changes nothing.
  }
}

}  // namespace quarvell::uploader
