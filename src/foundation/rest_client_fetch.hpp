#pragma once
// Downloads with their options and an outcome that tells a stop request from a failure
// (rest_client_download.cpp).
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/rest_client.hpp"

namespace agent::foundation::rest_client {

// The slowest a download may go: an average below this many bytes a second over one window
// of this many seconds ends it as failed (a trickling server would hold the caller for ever).
inline constexpr std::uintmax_t kDownloadMinBytesPerSecond = 1024;
inline constexpr long kDownloadSpeedWindowSeconds = 300;

struct DownloadOptions {
  bool send_token = true;
  int attempts = 3;
  std::uintmax_t min_bytes_per_second = kDownloadMinBytesPerSecond;
  long speed_window_seconds = kDownloadSpeedWindowSeconds;
};

// How a download ended: a stop request is not a failure, so the caller can leave its own
// record as it was and fetch again after the restart.
enum class DownloadEnd { done, failed, stopped };

struct DownloadOutcome {
  DownloadEnd end = DownloadEnd::failed;
  std::optional<DownloadedFile> file;  // set when done
};

// download_to_file with its options; a download that is too slow fails without another
// attempt (it would only take as long again).
DownloadOutcome fetch_file(model::Agent& context, const std::string& url,
                           const std::string& folder, const std::string& name,
                           const DownloadOptions& options = {});

}  // namespace agent::foundation::rest_client
