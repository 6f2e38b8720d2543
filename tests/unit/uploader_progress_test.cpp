/*
 * Pins the JSON text of an upload progress report: its key order, its lack of whitespace, and how
 * floating-point numbers and an empty slot list appear.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "uploader/upload_progress.h"

namespace quarvell::uploader {
namespace {

TEST(UploadProgress, WrittenCompactInItsKeyOrderWithNonFiniteNumbersAsNull) {
  UploadProgress p;
  p.workspace_id = "ws";
  p.current_file = "Content/A.uasset";
  p.current_file_index = 1;
  p.total_files = 3;
  p.bytes_uploaded = 4096;
  p.total_bytes = 8192;
  // JSON has no spelling for NaN, so null must stand in to keep the text parseable.
  p.speed_bytes_per_sec = std::numeric_limits<double>::quiet_NaN();
  p.eta_seconds = 2.5;
  p.phase = "uploading";
  p.active_uploads = 1;
  p.current_concurrency = 8;
  p.slots = {{"Content/A.uasset", std::string(64, 'a'), 4096, true}};
  EXPECT_EQ(upload_progress_json(p),
            R"({"workspace_id":"ws","current_file":"Content/A.uasset","current_file_index":1,"total_files":3,)"
            R"("bytes_uploaded":4096,"total_bytes":8192,"speed_bytes_per_sec":null,"eta_seconds":2.5,)"
            R"("phase":"uploading","active_uploads":1,"current_concurrency":8,"slots":[{"file_name":"Content/A.uasset",)"
            R"("chunk_hash":")" + std::string(64, 'a') + R"(","total_bytes":4096,"active":true}]})");
  p.speed_bytes_per_sec = std::numeric_limits<double>::infinity();
  // A whole double keeps its decimal point: 0 is written 0.0, unlike the integer counts.
  p.eta_seconds = 0;
  p.slots.clear();
  // Both keys are searched as one piece, which ties null and 0.0 to their own fields.
  EXPECT_NE(upload_progress_json(p).find(R"("speed_bytes_per_sec":null,"eta_seconds":0.0,)"), std::string::npos);
  EXPECT_NE(upload_progress_json(p).find(R"("slots":[]})"), std::string::npos);
}

}  // namespace
}  // namespace quarvell::uploader
