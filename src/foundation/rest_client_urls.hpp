#pragma once
// Where a server reference points and what an answer carries: the rules every request and
// download share.
#include <string>
#include <string_view>

#include "foundation/rest_client.hpp"

namespace agent::foundation::rest_client {

// A reference beginning with "http://" or "https://" as it stands; any other is a path below
// server_url, joined with exactly one "/" ("swresource/x.deb" and "/swresource/x.deb" alike).
std::string server_url_for(std::string_view server_url, std::string_view reference);

// True when the headers type the body as JSON ("application/json", "...+json"): an API answer,
// not the file that was asked for.
bool is_json_answer(const Headers& headers);

}  // namespace agent::foundation::rest_client
