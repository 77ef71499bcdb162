// Seeds a database file with the theme tests' content, for trying the
// default theme by hand: theme_seed data/cms.db
#include <cstdio>

#include "internal/database/db.h"
#include "tests/internal/theme/fixture.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: theme_seed FILE\n");
    return 1;
  }
  auto db = nabix::db::InitDB(argv[1]);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  nabix::themetest::SeedSite(**db, 65 * 1024);
  (*db)->Close();
  return 0;
}
