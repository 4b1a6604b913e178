// The generator run on small query files: record placeholders expand in
// the statement's code and nowhere else.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Starts out as a failure with empty texts, so a run whose pipe could not be opened comes back as
// not ok.
struct Generated {
  bool ok = false;
  std::string output;   // what the tool printed
  std::string queries;  // the generated queries.cpp
  std::string models;   // the generated models.hpp
};

std::string Read(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts the SQL under a fixed header for a :many query named Probe, writes it beside a small
// records.def, runs the generator through the shell and collects its exit, its messages and two of
// the files it wrote. The directory carries the process id, so test processes running side by side
// keep apart; calls inside one process share the name and must follow one another.
Generated Generate(const std::string& sql,
                   const std::string& model = "record Model models\n  id text\n  slug text\n") {
  const fs::path dir = fs::temp_directory_path() / ("qv_sqlgen_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Both streams are temporaries that close at the end of their statement, which flushes the files
  // before the tool opens them.
  std::ofstream(dir / "records.def") << "enum ModelCapability model_capability: TEXT IMAGE\n" << model;
  std::ofstream(dir / "models.sql") << "-- name: Probe :many\n-- result: Model\n" << sql << "\n";
  // The quotes keep paths with spaces whole, and 2>&1 sends error messages into the pipe that is
  // read below.
  const std::string cmd = "'" SQLGEN_BIN "' '" + (dir / "out").string() + "' '" + (dir / "records.def").string() +
                          "' '" + (dir / "models.sql").string() + "' 2>&1";
  Generated g;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return g;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) g.output += buf;
  const int status = pclose(p);
  // A tool ended by a signal has no exit code, so WIFEXITED is asked first and such a run counts
  // as failed.
  g.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Read() yields an empty string for a file the tool did not write; both reads must come before
  // the directory is removed.
  g.queries = Read(dir / "out" / "queries.cpp");
  g.models = Read(dir / "out" / "models.hpp");
  fs::remove_all(dir);
  return g;
}

// Each statement holds one real placeholder in its code, so a pass shows that it expanded and that
// any braces in literals, comments or quoted names stayed as written.
TEST(Sqlgen, ExpandsRecordsOnlyInCode) {
  struct Case {
    std::string name, sql, want;
  } cases[] = {
      {"placeholder with alias", "SELECT {m.Model} FROM models m", "SELECT m.id, m.slug FROM models m"},
      {"array literal", "SELECT {Model} FROM models WHERE '{TEXT}'::model_capability[] <> '{}'",
       "SELECT id, slug FROM models WHERE '{TEXT}'::model_capability[] <> '{}'"},
      {"escape string", "SELECT {Model} FROM models WHERE slug <> E'\\'{Model}'",
       "SELECT id, slug FROM models WHERE slug <> E'\\'{Model}'"},
      {"dollar quote", "SELECT {Model} FROM models WHERE slug <> $q${IMAGE}$q$",
       "SELECT id, slug FROM models WHERE slug <> $q${IMAGE}$q$"},
      {"comments", "SELECT {Model} -- not {Model}\n FROM models /* nor {Model} */",
       "SELECT id, slug -- not {Model}\n FROM models /* nor {Model} */"},
      {"quoted identifier", "SELECT {Model} FROM models AS \"{Model}\"", "SELECT id, slug FROM models AS \"{Model}\""},
  };
  for (const auto& c : cases) {
    const Generated g = Generate(c.sql);
    ASSERT_TRUE(g.ok) << c.name << ": " << g.output;
    EXPECT_NE(g.queries.find(c.want), std::string::npos) << c.name << "\n" << g.queries;
  }
}

// A column the database fills is left out of the columns a writer gives,
// in the statement and in the C++ list that writers of whole rows follow.
TEST(Sqlgen, WrittenColumnsLeaveOutWhatTheDatabaseFills) {
  const std::string model = "record Model models\n  id text\n  made_at timestamptz default\n  slug text\n";
  struct Case {
    std::string name, sql, want;
  } cases[] = {
      {"whole record", "SELECT {Model} FROM models", "SELECT id, made_at, slug FROM models"},
      {"written", "INSERT INTO models ({Model:written}) SELECT {Model:written} FROM src",
       "INSERT INTO models (id, slug) SELECT id, slug FROM src"},
      {"written with alias", "SELECT {s.Model:written} FROM src s", "SELECT s.id, s.slug FROM src s"},
  };
  for (const auto& c : cases) {
    const Generated g = Generate(c.sql, model);
    ASSERT_TRUE(g.ok) << c.name << ": " << g.output;
    EXPECT_NE(g.queries.find(c.want), std::string::npos) << c.name << "\n" << g.queries;
  }
  const Generated g = Generate("SELECT {Model} FROM models", model);
  // Cuts one function out of the header, up to the first closing brace at the start of a line, so
  // that made_at elsewhere in the models does not upset the check below.
  const auto begin = g.models.find("void ForEachWrittenColumn(");
  ASSERT_NE(begin, std::string::npos) << g.models;
  const std::string body = g.models.substr(begin, g.models.find("\n}\n", begin) - begin);
  EXPECT_NE(body.find("f(std::string_view(\"id\"), r.ID);\n  f(std::string_view(\"slug\"), r.Slug);"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("made_at"), std::string::npos) << body;

  // The marker is the word default; filled in its place must make the tool exit with an error.
  EXPECT_FALSE(Generate("SELECT 1", "record Model models\n  id text filled\n").ok);
}

TEST(Sqlgen, RefusesAnUnknownRecordInCode) {
  const Generated g = Generate("SELECT {Modell} FROM models");
  EXPECT_FALSE(g.ok);
  EXPECT_NE(g.output.find("unknown record {Modell}"), std::string::npos) << g.output;
}

}  // namespace
