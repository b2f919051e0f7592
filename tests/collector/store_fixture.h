#pragma once
// A store of the test's own, for tests run once per backend ("sqlite" or
// "pg"): SQLite in a temporary folder always; PostgreSQL when
// TARNWICK_TEST_PG_URL names a server, in a schema of the test's own that is
// dropped afterwards (skipped otherwise).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "collector/store.h"
#include "raw_sql.h"

namespace tarnwick::collector {

// A value read beside the store as an integer, whichever type the database
// gave it.
inline std::int64_t Int(const SqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v))
    return *i;
  if (const auto* s = std::get_if<std::string>(&v))
    return std::strtoll(s->c_str(), nullptr, 10);
  if (const auto* d = std::get_if<double>(&v))
    return static_cast<std::int64_t>(*d);
  return 0;
}

class StoreFixture : public ::testing::TestWithParam<std::string> {
 protected:
  // The SQLite folder is "<dir_prefix><pid>" under the temporary folder; the
  // PostgreSQL schema "<schema_prefix><pid>".
  StoreFixture(std::string dir_prefix, std::string schema_prefix)
      : dir_prefix_(std::move(dir_prefix)), schema_prefix_(std::move(schema_prefix)) {}

  void SetUp() override {
    if (GetParam() == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() / (dir_prefix_ + std::to_string(getpid()));
      std::filesystem::create_directories(dir_);
      url_ = "sqlite:" + (dir_ / "store.db").string();
    } else {
      const char* base = std::getenv("TARNWICK_TEST_PG_URL");
      if (!base || !*base)
        GTEST_SKIP() << "TARNWICK_TEST_PG_URL is not set";
      base_url_ = base;
      schema_ = schema_prefix_ + std::to_string(getpid());
      PgExec(base_url_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
      url_ = base_url_ + (base_url_.find('?') == std::string::npos ? "?" : "&") +
             "options=-csearch_path%3D" + schema_;
    }
    store_ = OpenStore(url_, OpenMode::kCreate);
  }
  void TearDown() override {
    store_.reset();
    if (!schema_.empty())
      PgExec(base_url_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::string url_, base_url_, schema_;
  std::unique_ptr<Store> store_;

 private:
  std::string dir_prefix_, schema_prefix_;
};

}  // namespace tarnwick::collector
