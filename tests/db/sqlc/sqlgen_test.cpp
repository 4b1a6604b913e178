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

struct Generated {
  bool ok = false;
  std::string output;   // what the tool printed
  std::string queries;  // the generated queries.cpp
};

Generated Generate(const std::string& sql) {
  const fs::path dir = fs::temp_directory_path() / ("qv_sqlgen_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "records.def") << "enum ModelCapability model_capability: TEXT IMAGE\n"
                                        "record Model models\n  id text\n  slug text\n";
  std::ofstream(dir / "models.sql") << "-- name: Probe :many\n-- result: Model\n" << sql << "\n";
  const std::string cmd = "'" SQLGEN_BIN "' '" + (dir / "out").string() + "' '" + (dir / "records.def").string() +
                          "' '" + (dir / "models.sql").string() + "' 2>&1";
  Generated g;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return g;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) g.output += buf;
  const int status = pclose(p);
  g.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(dir / "out" / "queries.cpp");
  std::ostringstream text;
  text << in.rdbuf();
  g.queries = text.str();
  fs::remove_all(dir);
  return g;
}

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

TEST(Sqlgen, RefusesAnUnknownRecordInCode) {
  const Generated g = Generate("SELECT {Modell} FROM models");
  EXPECT_FALSE(g.ok);
  EXPECT_NE(g.output.find("unknown record {Modell}"), std::string::npos) << g.output;
}

}  // namespace
