// Encoding speed of the metric document: a pass over thousands of processes
// encodes one document per process, so the process document is the case that
// matters.

#include <benchmark/benchmark.h>

#include <string>

#include "internal/collector/collector.h"
#include "internal/output/document.h"

namespace {

using zavel::collector::FieldMap;
using zavel::collector::LabelMap;
using zavel::output::AppendDocument;
using zavel::output::DocumentView;
using zavel::output::Layout;

// Owns the timestamp, labels and fields that a DocumentView only points at, so the object has to
// outlive every view taken from it.
struct ProcessDocument {
  zavel::Timestamp ts{1700000000, 123456789, 3600};
  LabelMap labels{{"name", "postgres"}, {"pid", "123456"}};
  // The values cover string, double, float, int32, int64 and uint64, so the timed encoding meets a
  // mix of number types and not just one formatting path.
  FieldMap fields{
      {"cmdline", std::string("/usr/lib/postgresql/15/bin/postgres -D /var/lib/postgresql/15/main -c "
                              "config_file=/etc/postgresql/15/main/postgresql.conf")},
      {"cpu_percent", 3.1415926535},
      {"mem_percent", 1.234f},
      {"num_threads", int32_t{12}},
      {"create_time", int64_t{1699999000123}},
      {"rss", uint64_t{123456789}},
      {"vms", uint64_t{4567890123}},
  };

  // The view holds the addresses of ts, labels and fields. Calling this on a temporary, or moving
  // the object afterwards, would leave those pointers dangling; encodeProcessDocument therefore
  // keeps doc in a local for the whole run.
  [[nodiscard]] DocumentView View() const {
    DocumentView d;
    d.hostname = "db-server-01.example.com";
    d.metric = "postgres";
    d.timestamp = &ts;
    d.value = 0;
    d.labels = &labels;
    d.fields = &fields;
    d.processLabels = true;
    return d;
  }
};

void encodeProcessDocument(benchmark::State& state, Layout layout) {
  const ProcessDocument doc;
  const DocumentView view = doc.View();
  std::string buf;
  // Reserved once before timing; clear() in the loop empties the string but keeps its storage, so
  // iterations measure encoding and not repeated allocation.
  buf.reserve(1024);
  for (auto _ : state) {
    buf.clear();
    if (!AppendDocument(buf, view, layout)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // Each iteration encodes the same view, so the size left in buf after the loop is that of one
  // document, and multiplying by the iterations gives the total.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

void BM_ProcessDocumentCompact(benchmark::State& state) { encodeProcessDocument(state, Layout::Compact); }
void BM_ProcessDocumentPretty(benchmark::State& state) { encodeProcessDocument(state, Layout::Pretty); }

// A list metric: two labels, no fields, a fractional value.
void BM_MetricDocumentCompact(benchmark::State& state) {
  const zavel::Timestamp ts{1700000000, 500000000, 0};
  // ts and labels are named locals because d stores their addresses. d.fields is left at its
  // default, which makes this the case without fields.
  const LabelMap labels{{"device", "nvme0n1"}, {"type", "read"}};
  DocumentView d;
  d.hostname = "db-server-01.example.com";
  d.metric = "disk.read_bytes";
  d.timestamp = &ts;
  d.value = 123456.789;
  d.labels = &labels;
  std::string buf;
  buf.reserve(512);
  for (auto _ : state) {
    buf.clear();
    if (!AppendDocument(buf, d)) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ProcessDocumentCompact);
BENCHMARK(BM_ProcessDocumentPretty);
BENCHMARK(BM_MetricDocumentCompact);

}  // namespace

BENCHMARK_MAIN();
