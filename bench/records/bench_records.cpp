// Encode and decode of representative records, ours beside the protobuf library's
// generated code for the same schema; prints the ratio of their times.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "daemon/records/VKPBDeviceWillUnpairRequest.h"
#include "daemon/records/VKPBPingRequest.h"
#include "daemon/records/VKPBPropertiesChanged.h"
#include "daemon/messaging/VKRemoteObjectClassCPropertyCodec.h"
#include "records.pb.h"

namespace {

using platform::Data;
using platform::Value;

// A property set shaped like the one a watch publishes about itself: 57 entries of
// strings, numbers, booleans, data, UUIDs, lists and a dictionary.
Value::Dictionary propertySet57() {
  Value::Dictionary d;
  auto key = [](int i) {
    std::string k = "VKDeviceProperty";
    k += std::to_string(i);
    return Value(std::move(k));
  };
  // i runs on through all the loops, so no key repeats. They add 24 strings, 10 int32, 4 uint64, 6
  // booleans, 2 doubles, 3 UUIDs and 3 data values, 52 in all, and the five single entries after
  // them make 57. A changed bound shifts the values that follow and the total.
  int i = 0;
  for (; i < 24; ++i) {
    std::string v = "value of property number ";
    v += std::to_string(i);
    d[key(i)] = Value(std::move(v));
  }
  for (; i < 34; ++i) d[key(i)] = Value(int32_t{i * 1000});
  // The one is widened before the shift: i is 34 to 37 here, so the shifts are 54 to 57 bits, more
  // than an int holds.
  for (; i < 38; ++i) d[key(i)] = Value(uint64_t{1} << (i + 20));
  for (; i < 44; ++i) d[key(i)] = Value(i % 2 == 0);
  for (; i < 46; ++i) d[key(i)] = Value(i * 0.5);
  // These differ from one process to the next. Both sides still work on the same values, because
  // the fixture is built once and the library's message is parsed from our bytes.
  for (; i < 49; ++i) d[key(i)] = Value(platform::UUID::random());
  for (; i < 52; ++i) d[key(i)] = Value(Data(32, static_cast<uint8_t>(i)));
  d[key(i++)] = Value(Value::Array{Value("en-GB"), Value("en"), Value("de")});
  d[key(i++)] = Value(Value::Set{Value("capability-a"), Value("capability-b"), Value(7)});
  d[key(i++)] = Value(Value::Dictionary{{Value("width"), Value(312)}, {Value("height"), Value(390)}});
  d[key(i++)] = Value(uint16_t{65535});
  d[key(i++)] = Value(int8_t{-1});
  return d;
}

// Fills ping and the three output arguments from one payload size. The encoding is a little longer
// than the payload, as it also carries the other fields and the payload's own tag and length.
void largePing(VKPBPingRequest& ping, size_t payload, Data& bytes, vesk::wire::VKPBPingRequest& lib,
               std::string& libBytes) {
  ping.setResponseMXRPriority(300);
  ping.setTimeout(30.0);
  ping.setPingType(1);
  ping.setPayload(Data(payload, 0xa5));
  bytes = ping.data();
  // The library's message gets its fields from our bytes, so neither side can end up with easier
  // content. Encoding it again and comparing byte for byte then shows that both encoders do the
  // same work.
  lib.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  libBytes = lib.SerializeAsString();
  if (libBytes != std::string(bytes.begin(), bytes.end())) {
    std::fprintf(stderr, "the two encodings of a large ping differ\n");
    std::abort();
  }
}

// One set of records shared by all the benchmarks, which read it and leave it unchanged. The
// constructor works in a fixed order: set our records, encode them, parse those bytes into the
// library's messages, encode these, then compare.
struct Fixture {
  std::shared_ptr<VKPBPropertiesChanged> properties;
  VKPBPingRequest ping;
  VKPBDeviceWillUnpairRequest unpair;
  Data propertiesBytes, pingBytes, unpairBytes;
  vesk::wire::VKPBPropertiesChanged libProperties;
  vesk::wire::VKPBPingRequest libPing;
  vesk::wire::VKPBDeviceWillUnpairRequest libUnpair;
  std::string libPropertiesBytes, libPingBytes, libUnpairBytes;
  // Pings whose payload is as large as a ping gets, and a 1 MiB record.
  VKPBPingRequest ping60K, ping1M;
  Data ping60KBytes, ping1MBytes;
  vesk::wire::VKPBPingRequest libPing60K, libPing1M;
  std::string libPing60KBytes, libPing1MBytes;

  Fixture() {
    auto set = propertySet57();
    properties = VKRemoteObjectClassCPropertyCodec::packProperties_thisIsAllOfThem(set, true);
    ping.setResponseMXRPriority(300);
    ping.setTimeout(30.0);
    ping.setPingType(1);
    ping.setPayload(Data(256, 0x5a));
    unpair.setAdvertisedName("Watch 4F2C");
    unpair.setShouldObliterate(true);
    unpair.setPairingFailureCode(-1);
    unpair.setAbortReason("User cancelled pairing");
    unpair.setShouldBrick(false);
    unpair.setShouldPreserveESim(true);
    // Taken after the last setter, since these bytes are both the input of the decode benchmarks
    // and the source of the library's messages.
    propertiesBytes = properties->data();
    pingBytes = ping.data();
    unpairBytes = unpair.data();
    libProperties.ParseFromArray(propertiesBytes.data(), static_cast<int>(propertiesBytes.size()));
    libPing.ParseFromArray(pingBytes.data(), static_cast<int>(pingBytes.size()));
    libUnpair.ParseFromArray(unpairBytes.data(), static_cast<int>(unpairBytes.size()));
    libPropertiesBytes = libProperties.SerializeAsString();
    libPingBytes = libPing.SerializeAsString();
    libUnpairBytes = libUnpair.SerializeAsString();
    largePing(ping60K, 60 * 1024, ping60KBytes, libPing60K, libPing60KBytes);
    largePing(ping1M, 1024 * 1024, ping1MBytes, libPing1M, libPing1MBytes);
    // Covers the three small records; largePing has already compared its own two.
    if (libPropertiesBytes != std::string(propertiesBytes.begin(), propertiesBytes.end()) ||
        libPingBytes != std::string(pingBytes.begin(), pingBytes.end()) ||
        libUnpairBytes != std::string(unpairBytes.begin(), unpairBytes.end())) {
      std::fprintf(stderr, "the two encodings differ; the comparison would be unfair\n");
      std::abort();
    }
  }
};

// Built on the first call and kept until exit. main makes that call before the benchmarks run, so
// the cost of building stays out of the timed loops.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Our encoding of a record, held by value or shared.
template <typename Record>
Data encoded(const Record& record) {
  return record.data();
}
// The more specialised overload, so it wins for a shared_ptr. It lets one macro serve properties,
// which is held by pointer, and the records held by value.
template <typename Record>
Data encoded(const std::shared_ptr<Record>& record) {
  return record->data();
}

// The four timings of one record of the fixture: `ours` (our type Ours) and `lib`, each beside
// its encoding `ours##Bytes` and `lib##Bytes`, encoded and decoded by us and by the library.
#define RECORD_BENCHMARKS(Name, Ours, ours, lib)                                     \
  void Encode_Ours_##Name(benchmark::State& s) {                                     \
    for (auto _ : s) benchmark::DoNotOptimize(encoded(fixture().ours));              \
  }                                                                                  \
  void Encode_Library_##Name(benchmark::State& s) {                                  \
    for (auto _ : s) {                                                               \
      std::string out;                                                               \
      fixture().lib.SerializeToString(&out);                                         \
      benchmark::DoNotOptimize(out);                                                 \
    }                                                                                \
  }                                                                                  \
  void Decode_Ours_##Name(benchmark::State& s) {                                     \
    for (auto _ : s) benchmark::DoNotOptimize(Ours::initWithData(fixture().ours##Bytes)); \
  }                                                                                  \
  void Decode_Library_##Name(benchmark::State& s) {                                  \
    for (auto _ : s) {                                                               \
      decltype(Fixture::lib) m;                                                      \
      benchmark::DoNotOptimize(m.ParseFromString(fixture().lib##Bytes));             \
    }                                                                                \
  }
// Each iteration starts afresh on both sides: encoding fills a new buffer and decoding a new
// message, and both are destroyed within the iteration. Allocation and release therefore count
// equally for ours and the library's.
RECORD_BENCHMARKS(Properties57, VKPBPropertiesChanged, properties, libProperties)
RECORD_BENCHMARKS(Ping, VKPBPingRequest, ping, libPing)
RECORD_BENCHMARKS(WillUnpair, VKPBDeviceWillUnpairRequest, unpair, libUnpair)
RECORD_BENCHMARKS(Ping60K, VKPBPingRequest, ping60K, libPing60K)
RECORD_BENCHMARKS(Ping1M, VKPBPingRequest, ping1M, libPing1M)

// Other work on the machine only ever slows a run down, so the fastest of the
// repetitions is the fairest figure for both sides.
double fastest(const std::vector<double>& v) {
  // An empty list gives 0, because min_element would return the end, which must not be
  // dereferenced.
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}
// The minimum time holds for each repetition, so 50 of 0.02 s take about a second per benchmark.
// The name "min" is what RatioReporter looks for among the aggregates.
#define REGISTER(fn) \
  BENCHMARK(fn)->MinTime(0.02)->Repetitions(50)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest)

#define REGISTER_RECORD(Name)  \
  REGISTER(Encode_Ours_##Name);    \
  REGISTER(Encode_Library_##Name); \
  REGISTER(Decode_Ours_##Name);    \
  REGISTER(Decode_Library_##Name)
// The names given here must also stand in the list in printRatios; a record missing there is timed
// but gets no ratio.
REGISTER_RECORD(Properties57);
REGISTER_RECORD(Ping);
REGISTER_RECORD(WillUnpair);
REGISTER_RECORD(Ping60K);
REGISTER_RECORD(Ping1M);

// Collects each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The fastest repetition stands for the benchmark; a single run for itself.
    for (const auto& r : runs) {
      // The bare function name, such as Encode_Ours_Ping, without the suffixes for minimum time
      // and repetitions that the full name carries. printRatios builds the same string for its
      // lookup.
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min") {
        times_[name] = r.GetAdjustedRealTime();
        // From here on, single runs of this benchmark no longer overwrite its minimum.
        fastest_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && !fastest_.count(name)) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    // Keeps the usual console table, which this override would otherwise suppress.
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    std::printf("\nlibrary time / our time (above 1: ours is faster)\n");
    for (const char* op : {"Encode", "Decode"}) {
      for (const char* rec : {"Properties57", "Ping", "WillUnpair", "Ping60K", "Ping1M"}) {
        auto ours = times_.find(std::string(op) + "_Ours_" + rec);
        auto lib = times_.find(std::string(op) + "_Library_" + rec);
        // A pair is left out when either side did not run, as with a filter on the command line,
        // or when our time is zero and cannot divide. Otherwise 250 ns for the library against 100
        // ns for ours prints 2.50.
        if (ours == times_.end() || lib == times_.end() || ours->second <= 0) continue;
        std::printf("  %s %-13s ours %9.1f ns  library %9.1f ns  ratio %.2f\n", op, rec,
                    ours->second, lib->second, lib->second / ours->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> fastest_;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own options, such as the filter, out of argv, so it must come before the
  // run.
  benchmark::Initialize(&argc, argv);
  // Builds the records now, so that differing encodings abort the program before anything is
  // timed.
  fixture();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which is what fills the reporter's times.
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
