#pragma once

// Tests hand a snapshot to an output, or to a network output's peer side,
// the way the loop does: encoded once, then delivered on the caller's
// thread.

#include <cstdint>
#include <string>
#include <vector>

#include "internal/collector/collector.h"
#include "internal/common/clock.h"
#include "internal/common/error.h"
#include "internal/output/delivery.h"
#include "internal/output/output.h"
#include "internal/output/pass.h"

namespace zavel::testing {

// One pass through out (a network output that was not started delivers it
// at once); its outcome.
inline Status SendPass(output::Output& out, const collector::Metrics& m, int64_t wallSeconds = Now().seconds) {
  static uint64_t id = 0;
  auto st = out.Send(output::Pass{++id, m, output::EncodedPass::Encode(m, wallSeconds)});
  return st ? *st : Status{};
}

// One live pass straight to a peer side, without a queue; what it did.
inline output::Delivery DeliverPass(output::Deliverer& d, const collector::Metrics& m,
                                    int64_t wallSeconds = Now().seconds) {
  const auto pass = output::EncodedPass::Encode(m, wallSeconds);
  output::DeliveryRequest req;
  req.docs = pass->docs();
  req.passSeconds = pass->wallSeconds();
  req.failures = pass->failures();
  return d.Deliver(req);
}

inline Status SendPass(output::Deliverer& d, const collector::Metrics& m, int64_t wallSeconds = Now().seconds) {
  return DeliverPass(d, m, wallSeconds).status;
}

// The compact documents of a snapshot, in walk order.
inline std::vector<std::string> CompactDocuments(const collector::Metrics& m) {
  const auto pass = output::EncodedPass::Encode(m, 0);  // the views point into it
  std::vector<std::string> docs;
  for (const output::EncodedDoc& d : pass->docs()) docs.emplace_back(d.text);
  return docs;
}

}  // namespace zavel::testing
