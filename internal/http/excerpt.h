#pragma once

// The escaper for outside text lives in common, so that log lines, errors
// and peer texts share one form; the client and the outputs name it here.
#include "internal/common/escape.h"

namespace zavel::http {

using ::zavel::Excerpt;
using ::zavel::kExcerptBytes;

}  // namespace zavel::http
