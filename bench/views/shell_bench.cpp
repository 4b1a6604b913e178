// Rendering the signed-in shell around a 500-row table, beside the bound of
// writing the same bytes with one append per node into a pre-sized string.
// The ratio (reference time / builder time) is what compares across
// machines; bytes per second are reported for both, and the ratio of the
// median CPU times is printed at the end. On a busy machine, take it from
// interleaved repetitions:
//
//   scripts/build.sh -j2 bench_views
//   build/bench/views/bench_views --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace {

using namespace qv::views;

// The data behind one table line. Credit and tokens stay raw integers here, so turning them into
// text is part of what each render pays for.
struct Row {
  std::string id;
  std::string email;
  std::string name;
  std::string role;
  std::string status;
  std::int64_t credit;
  std::int64_t tokens;
};

// Built on the first call and then shared. Both benchmarks render once before their timed loop, so
// building the rows is never measured.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    for (int i = 0; i < 500; ++i) {
      const std::string n = std::to_string(i);
      // The id is always 24 characters: for i = 42, "c", then 21 times "k", then "42". The modulo
      // tests vary the cells, and every seventh name holds characters that are special in HTML.
      out.push_back({"c" + std::string(23 - n.size(), 'k') + n, "user" + n + "@example.com",
                     i % 7 == 0 ? "O'Brien & <Co>" : "Pengguna " + n, i % 9 == 0 ? "ADMIN" : "USER",
                     i % 5 == 0 ? "DISABLED" : "ACTIVE", 1234567LL * i, 98765LL * i});
    }
    return out;
  }();
  return rows;
}

// Both benchmarks get their bytes from here, so a change to the markup moves the builder and the
// reference together.
void Page(Html h) {
  const std::vector<OrgOption> none;
  Base(h, "Users", [&] {
    Shell(h, "admin", "/admin/users", "Users", "admin@quorvel.local", none, "", [&] {
      Card(h, "", [&] {
        h.el("table", {{"class", "w-full"}}, [&] {
          h.el("thead", {}, [&] {
            h.el("tr", {}, [&] {
              for (const char* th : {"E-mail", "Nama", "Role", "Status", "Credit", "Token", ""}) {
                h.el(thTag(), th);
              }
            });
          });
          h.el("tbody", {}, [&] {
            for (const auto& r : Rows()) {
              h.el(rowTag(), [&] {
                h.el(tdTag(), r.email);
                h.el(tdTag(), orDash(r.name));
                h.el(tdTag(), LabelRole(r.role));
                // The cell takes a callback instead of text because Badge writes its own markup to
                // h.
                h.el(tdTag(), [&] { Badge(h, r.status, statusTone(r.status)); });
                h.el("td", {{"class", Cx{tdClass(), "tnum text-right"}}}, fmtInt64Text(r.credit));
                h.el("td", {{"class", Cx{tdClass(), "tnum text-right"}}}, compactTokensText(r.tokens));
                h.el(tdTag(), [&] {
                  h.el("a", {{"href", Cat{"/admin/users/", r.id}}, {"class", btnGhostSmall()}}, "Detail");
                });
              });
            }
          });
        });
        // The figures agree with each other: 4321 entries at 500 per page make 9 pages, and page 2
        // has neighbours on both sides.
        Pager(h, Pagination{.Page = 2, .PerPage = 500, .Total = 4321, .Pages = 9, .BaseURL = "/admin/users",
                            .Query = "page=2&q=ali"});
      });
    });
  });
}

std::string Rendered() {
  std::string out;
  Page(Html(out));
  return out;
}

// The page cut into nodes: every tag and every run of text between tags.
std::vector<std::string> Nodes(const std::string& page) {
  // Joining the pieces gives the page back byte for byte: "<td>Hi</td>" becomes "<td>", "Hi" and
  // "</td>". A tag without its ">" takes the rest of the page. Each piece has at least one
  // character, so the loop ends.
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < page.size()) {
    std::size_t end;
    if (page[i] == '<') {
      end = page.find('>', i);
      end = end == std::string::npos ? page.size() : end + 1;
    } else {
      end = page.find('<', i);
      if (end == std::string::npos) end = page.size();
    }
    out.push_back(page.substr(i, end - i));
    i = end;
  }
  return out;
}

void BM_ShellTableBuilder(benchmark::State& state) {
  // An untimed render gives the exact size to reserve, so the output string need not grow inside
  // the loop.
  const std::size_t size = Rendered().size();
  std::string out;
  out.reserve(size);
  for (auto _ : state) {
    out.clear();
    Page(Html(out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ShellTableBuilder)->Unit(benchmark::kMicrosecond);

void BM_ShellTableReferenceAppend(benchmark::State& state) {
  const auto page = Rendered();
  // Cut before timing starts, so the loop below measures only the appends.
  const auto nodes = Nodes(page);
  std::string out;
  out.reserve(page.size());
  for (auto _ : state) {
    out.clear();
    for (const auto& n : nodes) out.append(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["nodes"] = static_cast<double>(nodes.size());
}
BENCHMARK(BM_ShellTableReferenceAppend)->Unit(benchmark::kMicrosecond);

// The console report, then reference time / builder time from the medians
// of their runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Aggregate runs such as mean and median are left out; counted as samples, they would
      // distort the median taken here.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        // Repetitions share one function name, so their times collect under one key. The time is
        // in the benchmark's own unit, which is microseconds for both, as the printed line says.
        cpu_[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double builder = Median("BM_ShellTableBuilder"), reference = Median("BM_ShellTableReferenceAppend");
    // A benchmark that was filtered out has a median of 0, and then no ratio is printed. With 50
    // us for the reference and 100 us for the builder the ratio is 0.500.
    if (builder > 0 && reference > 0) {
      std::printf("builder vs. reference append: ratio %.3f (median CPU time %.1f us vs. %.1f us)\n",
                  reference / builder, builder, reference);
    }
  }

private:
  double Median(const std::string& name) {
    auto& v = cpu_[name];
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // An even count averages the two middle values: ten repetitions use indexes 4 and 5 of the
    // sorted times.
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the flags it knows out of argv, so whatever remains is reported as
  // unrecognized and ends the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
