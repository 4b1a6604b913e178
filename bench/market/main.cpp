// Reading and matching a market price list of 20,000 entries, against the
// work a plain reader does on the same bytes in the same run:
//
//   reference  boost::json::parse of the whole answer into a document tree
//   decode     the answer fed to SourceDecoder in 64 KiB pieces (as the
//              network gives them), the list indexed, and every one of
//              20,000 catalog models matched and priced
//   fetch      the same over loopback from a local source (FetchModels),
//              then indexed, matched and priced: what a Fetch does before
//              it writes the links
//
// Time is the median of the rounds; memory is the peak of bytes held on
// the heap during one run above what was held before it (every allocation
// of the process counted through operator new), so the answer's own bytes,
// already in memory, are not part of either figure.
//
//   build/bench/market/bench_market [rounds]
#include <malloc.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fakes/upstream.hpp"
#include "market/market.hpp"
#include "market/source.hpp"
#include "support/async.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* track(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void untrack(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return track(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return track(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) &
                                                                   ~(static_cast<std::size_t>(a) - 1)));
}
void operator delete(void* p) noexcept { untrack(p); }
void operator delete[](void* p) noexcept { untrack(p); }
void operator delete(void* p, std::size_t) noexcept { untrack(p); }
void operator delete[](void* p, std::size_t) noexcept { untrack(p); }
void operator delete(void* p, std::align_val_t) noexcept { untrack(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { untrack(p); }

namespace {

using Clock = std::chrono::steady_clock;
using qv::market::Model;

constexpr int kEntries = 20'000;
const char* kVendors[] = {"openai", "anthropic", "google", "meta-llama", "mistralai", "qwen", "x-ai", "deepseek"};

// An answer shaped like a real list: descriptions, architecture, limits and
// several prices per entry, as the source sends them.
std::string Answer() {
  std::string out = R"({"data":[)";
  for (int i = 0; i < kEntries; ++i) {
    const std::string vendor = kVendors[i % 8];
    const std::string id = vendor + "/model-" + std::to_string(i) + (i % 5 == 0 ? "-2024-08-06" : "");
    if (i > 0) out += ',';
    out += R"({"id":")" + id + R"(","canonical_slug":")" + id + R"(","hugging_face_id":"","name":"Vendor: Model )" +
           std::to_string(i) + R"(","created":1722902400,"description":"A general model for chat, tools and long )"
           R"(documents. It follows instructions closely, writes code in many languages and reasons step by step )"
           R"(when asked. Context up to 128k tokens; priced per token.","context_length":128000,"architecture":)"
           R"({"modality":"text+image->text","input_modalities":["text","image"],"output_modalities":["text"],)"
           R"("tokenizer":"Other","instruct_type":null},"pricing":{"prompt":"0.00000)" +
           std::to_string(1 + i % 9) + R"(","completion":"0.0000)" + std::to_string(1 + i % 7) +
           R"(","request":"0","image":"0.001445","web_search":"0","internal_reasoning":"0"},"top_provider":)"
           R"({"context_length":128000,"max_completion_tokens":16384,"is_moderated":true},"per_request_limits":null,)"
           R"("supported_parameters":["max_tokens","temperature","top_p","tools","tool_choice","response_format"]})";
  }
  out += "]}";
  return out;
}

struct CatalogModel {
  std::string slug, vendor;
};

// 20,000 catalog models reaching the entries every way a match can: by id,
// by vendor prefix and by normalised key, and a share that matches nothing.
std::vector<CatalogModel> Catalog() {
  std::vector<CatalogModel> out;
  for (int i = 0; i < kEntries; ++i) {
    const std::string vendor = kVendors[i % 8];
    const std::string name = "model-" + std::to_string(i);
    switch (i % 4) {
      case 0: out.push_back({vendor + "/" + name, ""}); break;
      case 1: out.push_back({name, vendor}); break;
      case 2: out.push_back({name + "-latest", "Someone"}); break;
      default: out.push_back({"missing-" + name, vendor}); break;
    }
  }
  return out;
}

struct Figures {
  double ms = 0;
  std::size_t peak = 0;
  std::size_t matched = 0;
};

template <class F>
Figures Measure(int rounds, F&& run) {
  std::vector<double> times;
  std::size_t peak = 0;
  std::size_t matched = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::size_t base = g_live.load();
    g_peak.store(base);
    const auto start = Clock::now();
    matched = run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    peak = std::max(peak, g_peak.load() - base);
  }
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return {times[times.size() / 2], peak, matched};
}

// Indexes the entries and matches and prices every catalog model; gives
// the number of models priced.
std::size_t MatchAll(std::vector<Model> entries, const std::vector<CatalogModel>& catalog) {
  auto list = qv::market::SourceList::Make(std::move(entries), {}, "");
  std::size_t priced = 0;
  for (const auto& m : catalog) {
    auto [id, state] = list->Index.Match(m.slug, m.vendor);
    if (id.empty()) continue;
    const Model* e = list->Index.Find(id);
    const auto rates = qv::market::pricingRates(e->Pricing.Prompt, e->Pricing.Completion);
    priced += rates.In && rates.Out;
  }
  return priced;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string answer = Answer();
  const std::vector<CatalogModel> catalog = Catalog();
  std::printf("answer: %d entries, %.1f MiB; catalog: %zu models; %d rounds\n", kEntries,
              static_cast<double>(answer.size()) / (1 << 20), catalog.size(), rounds);

  const Figures ref = Measure(rounds, [&] {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(answer, ec);
    if (ec) std::abort();
    return v.as_object().at("data").as_array().size();
  });

  const Figures decode = Measure(rounds, [&] {
    qv::market::SourceDecoder d(qv::market::SourceDecoder::Shape::Answer);
    for (std::size_t i = 0; i < answer.size(); i += 64u << 10) {
      if (!d.Write(std::string_view(answer).substr(i, 64u << 10))) std::abort();
    }
    auto entries = d.Finish();
    if (!entries) std::abort();
    return MatchAll(std::move(*entries), catalog);
  });

  qv::fakes::FakeUpstream source;
  source.SetDefault({.status = 200, .body = answer});
  boost::asio::io_context io(1);
  const auto client = qv::market::NewClient(io.get_executor());
  const Figures fetch = Measure(rounds, [&] {
    auto entries = qv::testing::RunAsync(io, client.FetchModels(source.URL()));
    if (!entries) std::abort();
    return MatchAll(std::move(*entries), catalog);
  });

  const double mib = static_cast<double>(answer.size());
  auto row = [&](const char* name, const Figures& f) {
    std::printf("%-10s %8.1f ms  %6.2fx time  peak %7.1f MiB  %5.2fx the answer  %5.2fx the reference  (%zu priced)\n",
                name, f.ms, f.ms / ref.ms, static_cast<double>(f.peak) / (1 << 20), static_cast<double>(f.peak) / mib,
                static_cast<double>(f.peak) / static_cast<double>(ref.peak), f.matched);
  };
  row("reference", ref);
  row("decode", decode);
  row("fetch", fetch);
  return 0;
}
