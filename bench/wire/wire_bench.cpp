// Cost of the translation core on the relay's hot paths: reading a long
// streamed answer (server-sent events split into network-sized reads,
// parsed into neutral events and written back as OpenAI chunks), parsing a
// 100 KB chat body, and turning it into upstream requests. Allocations are
// counted per event to show the steady state.
//
// The JSON figures are printed at the end as ratios against references
// measured in the same run: a fresh document's parse against simdjson's DOM
// parse of the same bytes, and the Anthropic and Google builds against
// boost::json::serialize of the same body (reference time / ours; 1 means
// as fast).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "wire/format.hpp"
#include "wire/payload.hpp"
#include "wire/sse.hpp"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// The replaced pair below allocates with malloc and frees with free; the
// compiler cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qv::wire {
namespace {

constexpr int kTextEvents = 4000;

const char* const kWords[] = {" the", " quick", " brown", " fox", " jumps", " over", " a", " lazy", " dog,",
                              " and\n", " then", " \"rests\"", " <here>", " caf\xC3\xA9", " again."};

std::string OpenAITranscript() {
  std::string t;
  const std::string head =
      R"(data: {"id":"chatcmpl-AbCdEfGhIjKlMnOpQrStUvWxYz012","object":"chat.completion.chunk","created":1726000000,)"
      R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,"delta":)";
  for (int i = 0; i < kTextEvents; ++i) {
    std::string word;
    json::AppendQuoted(word, kWords[i % std::size(kWords)]);
    t += head + R"({"content":)" + word + R"(},"logprobs":null,"finish_reason":null}],"usage":null})" + "\n\n";
  }
  t += head + R"({},"logprobs":null,"finish_reason":"stop"}],"usage":null})" "\n\n";
  t += R"(data: {"id":"chatcmpl-AbCdEfGhIjKlMnOpQrStUvWxYz012","object":"chat.completion.chunk","created":1726000000,)"
       R"("model":"gpt-4o-mini-2024-07-18","choices":[],"usage":{"prompt_tokens":82,"completion_tokens":4000,)"
       R"("total_tokens":4082,"prompt_tokens_details":{"cached_tokens":64}}})" "\n\n";
  t += "data: [DONE]\n\n";
  return t;
}

std::string AnthropicTranscript() {
  std::string t =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message",)"
      R"("role":"assistant","model":"claude-3-5-haiku-20241022","content":[],"stop_reason":null,)"
      R"("stop_sequence":null,"usage":{"input_tokens":472,"output_tokens":2}}})" "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})" "\n\n";
  for (int i = 0; i < kTextEvents; ++i) {
    std::string word;
    json::AppendQuoted(word, kWords[i % std::size(kWords)]);
    t += "event: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" + word + "}}\n\n";
    if (i % 500 == 0) t += "event: ping\ndata: {\"type\": \"ping\"}\n\n";
  }
  t += "event: content_block_stop\n" R"(data: {"type":"content_block_stop","index":0})" "\n\n"
       "event: message_delta\n"
       R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":4000}})"
       "\n\nevent: message_stop\n" R"(data: {"type":"message_stop"})" "\n\n";
  return t;
}

// Writes an event as the OpenAI chunk a client of that format receives.
void WriteChunk(std::string& out, const StreamEvent& ev) {
  out.clear();
  out.append("data: ");
  json::Writer w(out);
  w.BeginObject();
  w.Key("id");
  w.String("chatcmpl-qv-0123456789");
  w.Key("object");
  w.String("chat.completion.chunk");
  w.Key("created");
  w.Int(1726000000);
  w.Key("model");
  w.String("house-fast");
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(0);
  w.Key("delta");
  w.BeginObject();
  if (ev.Kind == "text") {
    w.Key("content");
    w.String(ev.Text);
  }
  w.EndObject();
  w.Key("finish_reason");
  if (ev.Kind == "finish") {
    w.String(ev.FinishReason);
  } else {
    w.Null();
  }
  w.EndObject();
  w.EndArray();
  w.EndObject();
  out.append("\n\n");
}

void RunStream(benchmark::State& state, const std::string& transcript, const char* format) {
  const WireFormat& f = ResolveWireFormat(format);
  constexpr std::size_t kRead = 4096;  // one network read
  std::string out;
  std::vector<StreamEvent> events;
  std::int64_t count = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    SSEReader reader;
    StreamParser parser(f);
    const std::uint64_t before = g_allocs.load(std::memory_order_relaxed);
    auto drain = [&] {
      for (auto ev = reader.Next(); ev && *ev; ev = reader.Next()) {
        events.clear();
        if (!parser.Parse((*ev)->Event, (*ev)->Data, events)) continue;
        for (const auto& e : events) {
          WriteChunk(out, e);
          benchmark::DoNotOptimize(out.data());
          ++count;
        }
      }
    };
    for (std::size_t off = 0; off < transcript.size(); off += kRead) {
      reader.Feed(std::string_view(transcript).substr(off, kRead));
      drain();
    }
    reader.Close();
    drain();
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
  }
  state.SetItemsProcessed(count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transcript.size()));
  state.counters["ns_per_event"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(count);
}

void BM_OpenAIStream(benchmark::State& state) {
  static const std::string t = OpenAITranscript();
  RunStream(state, t, "openai");
}
BENCHMARK(BM_OpenAIStream);

void BM_AnthropicStream(benchmark::State& state) {
  static const std::string t = AnthropicTranscript();
  RunStream(state, t, "anthropic");
}
BENCHMARK(BM_AnthropicStream);

// About 100 KB: a long conversation with a tool definition and sampling
// settings, as a client of the OpenAI format sends it.
std::string ChatBody() {
  std::string b = R"({"model":"house-fast","temperature":0.7,"top_p":1.0,"max_tokens":1024,"stream":true,)"
                  R"("tools":[{"type":"function","function":{"name":"get_weather","parameters":{"type":"object",)"
                  R"("properties":{"city":{"type":"string"}}}}}],"messages":[{"role":"system","content":"Be brief."})";
  int i = 0;
  while (b.size() < 100 * 1024) {
    std::string text;
    for (int k = 0; k < 8; ++k) text += kWords[(i + k) % std::size(kWords)];
    b += R"(,{"role":")";
    b += i % 2 ? "assistant" : "user";
    b += R"(","content":)";
    json::AppendQuoted(b, text + text + text);
    b += "}";
    ++i;
  }
  b += "]}";
  return b;
}

ChatPayload Payload(const std::string& body) {
  ChatPayload p;
  p.Raw = std::move(*json::Document::Parse(body));
  p.Stream = true;
  p.MaxTokens = 1024;
  p.Temperature = 0.7;
  auto [system, kept] = SplitSystem(ParseChatMessages(p.Raw.Root().Find("messages")));
  p.System = std::move(system);
  p.Messages = std::move(kept);
  return p;
}

WireFormatInput Input() {
  WireFormatInput in;
  in.BaseURL = "https://api.example.test/v1";
  in.APIKey = "sk-test";
  in.RemoteModelID = "gpt-4o-mini";
  return in;
}

const std::string& Body() {
  static const std::string body = ChatBody();
  return body;
}

// A new document per parse, as a request handler makes one.
void BM_ParseFreshDocument100KB(benchmark::State& state) {
  const std::string_view body = Body();
  for (auto _ : state) {
    auto doc = json::Document::Parse(body);
    benchmark::DoNotOptimize(doc->Root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseFreshDocument100KB);

// A new document per parse, given the body as the request path gives it:
// the string read from the socket is handed over, not copied. (The copy
// that stands in for the read is not timed.)
void BM_ParseFreshDocumentHandedOver100KB(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    state.PauseTiming();
    std::string read = body;
    state.ResumeTiming();
    auto doc = json::Document::Parse(std::move(read));
    benchmark::DoNotOptimize(doc->Root());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseFreshDocumentHandedOver100KB);

// One long-lived document parsing body after body.
void BM_ParseReusedDocument100KB(benchmark::State& state) {
  const std::string_view body = Body();
  json::Document doc;
  for (auto _ : state) {
    auto r = doc.Reset(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseReusedDocument100KB);

// Reference: simdjson's DOM parse of the same bytes, with its parser kept
// across parses as that library is meant to be used.
void BM_ReferenceSimdjsonDOM100KB(benchmark::State& state) {
  const simdjson::padded_string body(Body());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(body);
    benchmark::DoNotOptimize(doc.error());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReferenceSimdjsonDOM100KB);

// The body decoded and read into a payload, as the gateway API does once
// per request.
void BM_ParseChatBody100KB(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    ChatPayload p = Payload(body);
    benchmark::DoNotOptimize(p.Messages.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseChatBody100KB);

void BuildBench(benchmark::State& state, const char* format) {
  const std::string& body = Body();
  const ChatPayload p = Payload(body);
  const WireFormatInput in = Input();
  const auto build = ResolveWireFormat(format).BuildChat;
  for (auto _ : state) {
    auto req = build(in, p);
    benchmark::DoNotOptimize(req->Body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_BuildOpenAIChat100KB(benchmark::State& state) { BuildBench(state, "openai"); }
BENCHMARK(BM_BuildOpenAIChat100KB);

void BM_BuildAnthropicChat100KB(benchmark::State& state) { BuildBench(state, "anthropic"); }
BENCHMARK(BM_BuildAnthropicChat100KB);

void BM_BuildGoogleChat100KB(benchmark::State& state) { BuildBench(state, "google"); }
BENCHMARK(BM_BuildGoogleChat100KB);

// Reference: Boost.JSON writing the same body from its own document, as
// boost::json::serialize does, into an output kept across iterations so
// that the heap's state does not weigh on the reference.
void BM_ReferenceBoostSerialize100KB(benchmark::State& state) {
  const boost::json::value doc = boost::json::parse(Body());
  std::string out;
  for (auto _ : state) {
    out.clear();
    boost::json::serializer sr;
    sr.reset(&doc);
    while (!sr.done()) {
      const std::size_t n = out.size();
      out.resize_and_overwrite(n + 65536, [&](char* b, std::size_t) { return n + sr.read(b + n, 65536).size(); });
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_ReferenceBoostSerialize100KB);

// Keeps each benchmark's CPU time per iteration for the ratios: the median
// of its repetitions (--benchmark_repetitions). CPU time, because a shared
// machine stretches wall time by whatever else runs; both sides of a ratio
// are single-threaded.
class Recorder : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration) {
        samples_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
      } else if (r.aggregate_name == "median") {
        // Only the aggregates are shown with --benchmark_display_aggregates_only.
        medians_[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> Medians() {
    std::map<std::string, double> out = medians_;
    for (auto& [name, v] : samples_) {
      std::sort(v.begin(), v.end());
      out.try_emplace(name, v[v.size() / 2]);
    }
    return out;
  }

private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace qv::wire

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::wire::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  auto t = recorder.Medians();
  auto ratio = [&](const char* what, const std::string& ours, const std::string& reference, double target) {
    if (!t.contains(ours) || !t.contains(reference)) return;
    const double r = t[reference] / t[ours];
    std::printf("%-58s %8.1f us vs %8.1f us  ratio %.2f (target >= %.2f)\n", what, t[ours] / 1e3,
                t[reference] / 1e3, r, target);
  };
  std::printf("\nRatios in this run (reference CPU time / ours, medians):\n");
  ratio("fresh-document parse (copying a view) vs simdjson DOM", "BM_ParseFreshDocument100KB",
        "BM_ReferenceSimdjsonDOM100KB", 0.5);
  ratio("fresh-document parse (body handed over) vs simdjson DOM", "BM_ParseFreshDocumentHandedOver100KB",
        "BM_ReferenceSimdjsonDOM100KB", 0.5);
  ratio("reused-document parse vs simdjson DOM", "BM_ParseReusedDocument100KB",
        "BM_ReferenceSimdjsonDOM100KB", 0.5);
  ratio("Anthropic request build vs boost::json::serialize", "BM_BuildAnthropicChat100KB",
        "BM_ReferenceBoostSerialize100KB", 0.5);
  ratio("Google request build vs boost::json::serialize", "BM_BuildGoogleChat100KB",
        "BM_ReferenceBoostSerialize100KB", 0.5);
  return 0;
}
