// 100 sequential calls to the loopback test server: through common_execute, and through bare
// libcurl with one kept connection (the plain round trip) or a fresh connection per call.
// Counters: TLS handshakes the server saw per 100 timed calls and in all (the warm-up call
// included), and the time of one call.
#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include "foundation/rest_client.hpp"
#include "model/agent.hpp"
#include "support/fake_server.hpp"
#include "support/test_env.hpp"

namespace {

using agent::testing::FakeServer;
using agent::testing::Reply;
using agent::testing::TempHome;
namespace rc = agent::foundation::rest_client;

// Each timed benchmark iteration makes this many calls, so report() divides by iterations to get
// handshakes per 100 calls and multiplies by it to count calls for the per-call time.
constexpr int kCalls = 100;

// Gives each benchmark its own temporary home and server. The constructor body runs after both
// members exist, so the /api/ping route is registered and the agent points at this server's URL,
// CA file and token before any call.
struct Setup {
  Setup() {
    server.on("GET", "/api/ping", Reply::json(200, {{"ok", 1}}));
    home.agent().set_serverurl(server.api_url());
    home.agent().set_ca_bundle(server.ca_pem_path());
    home.agent().set_token("Bearer bench-token");
  }
  TempHome home;
  FakeServer server;
};

// handshakes_per_100 counts only handshakes after the warm-up, divided by iterations. For example,
// 4 iterations on a fresh connection per call give 400 new handshakes, so 100; with the kept
// connection they give 0. The total adds the warm-up. per_call is iterations*kCalls as a rate,
// inverted: 500 calls in 2.5 s gives 0.005 s per call.
void report(benchmark::State& state, const FakeServer& server, size_t handshakes_before) {
  double iterations = static_cast<double>(state.iterations());
  state.counters["handshakes_per_100"] =
      static_cast<double>(server.handshakes() - handshakes_before) / iterations;
  state.counters["handshakes_total"] = static_cast<double>(server.handshakes());
  state.counters["per_call"] = benchmark::Counter(
      iterations * kCalls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CommonExecute100(benchmark::State& state) {
  Setup s;
  rc::common_execute(s.home.agent(), "get", "/ping");  // the connection is made outside the timing
  // Taken after the warm-up call, so that call's handshake counts only in handshakes_total.
  size_t before = s.server.handshakes();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto response = rc::common_execute(s.home.agent(), "get", "/ping");
      // A call that returns nothing marks the whole run as errored instead of timing failures as
      // if they were round trips.
      if (!response) state.SkipWithError("call failed");
      benchmark::DoNotOptimize(response);
    }
  }
  report(state, s.server, before);
}

// libcurl write callback that drops the body. Returning size*n tells libcurl every byte was taken;
// a smaller number would make it abort the transfer.
size_t discard(char*, size_t size, size_t n, void*) {
  return size * n;
}

// Sets URL, CA file and sink again on every call. Reusing the same handle across calls is what
// lets libcurl keep its connection, and so its TLS session, between them.
void bare_get(CURL* curl, const Setup& s, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, s.server.ca_pem_path().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_perform(curl);
}

void BM_PlainRoundTripKeptConnection100(benchmark::State& state) {
  Setup s;
  const std::string url = s.server.api_url() + "/ping";
  CURL* curl = curl_easy_init();
  // Warm-up on the same handle opens the connection outside the timing, so timed calls can reuse
  // it.
  bare_get(curl, s, url);
  size_t before = s.server.handshakes();
  for (auto _ : state)
    for (int i = 0; i < kCalls; ++i) bare_get(curl, s, url);
  curl_easy_cleanup(curl);
  report(state, s.server, before);
}

void BM_PlainRoundTripNewConnection100(benchmark::State& state) {
  Setup s;
  const std::string url = s.server.api_url() + "/ping";
  // There is no warm-up here: every call makes and drops its own handle, so each timed call brings
  // its own handshake.
  size_t before = s.server.handshakes();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      CURL* curl = curl_easy_init();
      bare_get(curl, s, url);
      curl_easy_cleanup(curl);
    }
  }
  report(state, s.server, before);
}

// Real time, not CPU time, is measured because most of a call is spent waiting on the server. Each
// benchmark runs for at least 2 seconds.
BENCHMARK(BM_CommonExecute100)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainRoundTripKeptConnection100)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_PlainRoundTripNewConnection100)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
