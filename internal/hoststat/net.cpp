/*
 * Turns the text of net/dev under the proc root into one record per interface. NetIOCounters reads
 * the text and passes it to parseNetDev, which walks it line by line through views. Names are
 * copied into the records, so the result does not depend on the text staying alive.
 */
#include "internal/hoststat/net.h"

#include <array>

#include "internal/hoststat/parse.h"

namespace zavel::hoststat {

Result<std::vector<NetIOCountersStat>> parseNetDev(std::string_view text) {
  std::vector<NetIOCountersStat> out;
  std::string_view line;
  // The two header lines.
  for (int i = 0; i < 2; ++i) {
    if (!nextLine(text, line)) return out;
  }
  while (nextLine(text, line)) {
    // Counters hold no colon, so a name that has one stays whole: "odd:name: 1 2" gives
    // "odd:name".
    const size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimSpace(line.substr(0, colon));
    if (name.empty()) continue;

    // Receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes packets errs drop fifo ...
    std::array<std::string_view, 13> f;
    FieldSplitter fields(line.substr(colon + 1));
    size_t n = 0;
    while (n < f.size() && fields.next(f[n])) ++n;
    if (n < f.size()) continue;

    // Columns 5 to 7 are split only to keep the later positions right; their text is never parsed.
    constexpr size_t kRead[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12};
    std::array<uint64_t, 13> v{};
    for (size_t i : kRead) {
      auto parsed = parseUint64(f[i]);
      // Rows already gathered are dropped too.
      if (!parsed) return Fail(parsed.error());
      v[i] = *parsed;
    }
    NetIOCountersStat s;
    s.Name = std::string(name);
    s.BytesRecv = v[0];
    s.PacketsRecv = v[1];
    s.Errin = v[2];
    s.Dropin = v[3];
    s.Fifoin = v[4];
    s.BytesSent = v[8];
    s.PacketsSent = v[9];
    s.Errout = v[10];
    s.Dropout = v[11];
    s.Fifoout = v[12];
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<NetIOCountersStat>> NetIOCounters(Source& src, FileReader& reader) {
  const std::string path = src.roots().Proc("net/dev");
  auto text = reader.Read(path);
  if (!text) return Fail(text.error());
  auto stats = parseNetDev(*text);
  if (!stats) return Fail(stats.error().wrap("parse " + path));
  return stats;
}

}  // namespace zavel::hoststat
