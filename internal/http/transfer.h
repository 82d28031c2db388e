#pragma once

#include <curl/curl.h>

#include <optional>

namespace zavel::http {

// Runs one transfer as curl_easy_perform would, on the client's multi
// handle, so that the wait can watch cancelFd beside the transfer's own
// sockets. No value: cancelFd turned readable and the transfer was
// abandoned, its connection closed.
[[nodiscard]] std::optional<CURLcode> RunTransfer(CURLM* multi, CURL* h, int cancelFd);

}  // namespace zavel::http
