// A migrated test database holding a seeded public catalog, for the browser
// test and the benchmark of the public pages. Prints "DATABASE_URL=<url>",
// then keeps the database until its standard input closes, and drops it.
//
//   site_catalog_db [fillers]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "db/testdb.hpp"
#include "site/catalog_seed.hpp"

int main(int argc, char** argv) {
  const int fillers = argc > 1 ? std::atoi(argv[1]) : 0;
  try {
    qv::testing::TestDatabase db;
    auto q = qv::sqlcgen::New(db.Pool());
    auto seeded = db.Run(qv::site::testing::SeedCatalog(q, fillers));
    if (!seeded) {
      std::fprintf(stderr, "seed: %s\n", seeded.error().message().c_str());
      return 1;
    }
    std::cout << "DATABASE_URL=" << db.url() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "site_catalog_db: %s\n", e.what());
    return 1;
  }
  return 0;
}
