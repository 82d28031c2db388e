#include "internal/http/transfer.h"

namespace zavel::http {

// Runs one transfer as curl_easy_perform would, with the same waits (at
// most a second, so that the progress callback and its header time limit
// are served while the peer is silent), on the client's multi handle so
// that the wait can watch cancelFd beside the transfer's own sockets. No
// value: cancelFd turned readable and the transfer was abandoned, its
// connection closed.
std::optional<CURLcode> RunTransfer(CURLM* multi, CURL* h, int cancelFd) {
  if (const CURLMcode mc = curl_multi_add_handle(multi, h); mc != CURLM_OK) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
  }
  CURLcode result = CURLE_OK;
  CURLMcode mc = CURLM_OK;
  bool done = false;
  bool cancelled = false;
  while (!done && mc == CURLM_OK) {
    curl_waitfd cancel{cancelFd, CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi, cancelFd >= 0 ? &cancel : nullptr, cancelFd >= 0 ? 1U : 0U, 1000, nullptr);
    if (mc == CURLM_OK && (cancel.revents & CURL_WAIT_POLLIN) != 0) {
      cancelled = true;
      break;
    }
    int running = 0;
    if (mc == CURLM_OK) mc = curl_multi_perform(multi, &running);
    if (mc == CURLM_OK && running == 0) {
      int left = 0;
      while (const CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          done = true;
        }
      }
    }
  }
  // A transfer still running is cut short here, and its connection closed.
  (void)curl_multi_remove_handle(multi, h);
  if (cancelled) return std::nullopt;
  // As libcurl reports a failure of its own multi handle.
  if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  return result;
}

}  // namespace zavel::http
