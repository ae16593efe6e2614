// Many callers finding a stale access token at once: how many token requests that costs, and how
// long each caller waits compared with the one request.
//
//   build/<dir>/bench/refresh_bench --benchmark_counters_tabular=true
//
// The token endpoint on 127.0.0.1 answers after a fixed delay (the "request time"); each caller's
// return time is measured from the moment all callers are let go.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/oauth.h"
#include "platform/url.h"
#include "service/core/prefs.h"

namespace {

using Clock = std::chrono::steady_clock;

void isolatePreferences() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "plinthmark-refresh-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinthmark-bench-bus", 1);
}

class SlowTokenEndpoint {
 public:
  explicit SlowTokenEndpoint(std::chrono::milliseconds delay) {
    server_.Post("/api/oauth/token", [this, delay](const httplib::Request&, httplib::Response& response) {
      requests_.fetch_add(1);
      // Stands for the service's own work and the network; this is what callers wait for.
      std::this_thread::sleep_for(delay);
      response.set_content(R"({"access_token":"fresh-access","refresh_token":"fresh-refresh","expires_in":3600})",
                           "application/json");
    });
    // Without it the replies wait on Nagle's algorithm and delayed ACKs, and that is what would be timed.
    server_.set_tcp_nodelay(true);
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    PlinthmarkPrefs::setBaseURL(*platform::URL::parse("http://127.0.0.1:" + std::to_string(port)));
  }
  ~SlowTokenEndpoint() {
    server_.stop();
    thread_.join();
  }
  long requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::atomic<long> requests_{0};
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void BM_StaleTokenManyCallers(benchmark::State& state) {
  isolatePreferences();
  const auto callers = static_cast<std::size_t>(state.range(0));
  const auto requestTime = std::chrono::milliseconds(state.range(1));
  SlowTokenEndpoint endpoint(requestTime);
  auto& oauth = PlinthmarkOAuth::shared();
  auto& store = PlinthmarkPrefs::suite();

  std::vector<double> returns;  // every caller's return time, ms after the start
  std::vector<double> spreads;  // slowest minus first caller, ms, per round
  long failures = 0;
  for (auto _ : state) {
    store.setString(PlinthmarkPrefs::kOAuthAccessToken, std::string("stale"));
    store.setString(PlinthmarkPrefs::kOAuthRefreshToken, std::string("refresh"));
    store.setDouble(PlinthmarkPrefs::kOAuthExpiresAt, 0);

    std::mutex mutex;
    std::condition_variable gate;
    bool open = false;
    std::size_t ready = 0;
    std::vector<double> round(callers);
    std::atomic<long> roundFailures{0};
    Clock::time_point start;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < callers; ++i) {
      threads.emplace_back([&, i] {
        {
          std::unique_lock lock(mutex);
          ++ready;
          gate.notify_all();
          gate.wait(lock, [&] { return open; });
        }
        try {
          if (oauth.ensureAccessToken() != "fresh-access") roundFailures.fetch_add(1);
        } catch (...) {
          roundFailures.fetch_add(1);
        }
        round[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      });
    }
    {
      std::unique_lock lock(mutex);
      gate.wait(lock, [&] { return ready == callers; });
      start = Clock::now();
      open = true;
    }
    gate.notify_all();
    for (auto& thread : threads) thread.join();

    const auto [first, slowest] = std::minmax_element(round.begin(), round.end());
    state.SetIterationTime(*slowest / 1000.0);
    spreads.push_back(*slowest - *first);
    returns.insert(returns.end(), round.begin(), round.end());
    failures += roundFailures.load();
  }

  const double rounds = static_cast<double>(state.iterations());
  state.counters["token_requests_per_round"] = static_cast<double>(endpoint.requests()) / rounds;
  state.counters["failed_calls"] = static_cast<double>(failures);
  state.counters["request_ms"] = static_cast<double>(requestTime.count());
  state.counters["return_min_ms"] = percentile(returns, 0);
  state.counters["return_p50_ms"] = percentile(returns, 0.5);
  state.counters["return_p90_ms"] = percentile(returns, 0.9);
  state.counters["return_p99_ms"] = percentile(returns, 0.99);
  state.counters["return_max_ms"] = percentile(returns, 1);
  state.counters["spread_max_ms"] = percentile(spreads, 1);
}

// 64 callers; request times of 5 and 50 ms show that the wait follows the request, not the crowd.
BENCHMARK(BM_StaleTokenManyCallers)
    ->Args({64, 5})
    ->Args({64, 50})
    ->Args({1, 5})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
