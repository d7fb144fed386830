#pragma once
// Small graphs for engine and query tests: a GraphDB in its own TempDir with a small, fast
// configuration (64-page cache, log syncing off unless a test asks for another mode).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/core/graphdb.h"
#include "model.h"
#include "support/temp_dir.h"

namespace tandrel::testing {

inline Config small_config(SyncMode mode = SyncMode::Off) {
  Config config;
  config.cache_size = 64;
  config.sync_mode = mode;
  config.use_mmap = false;
  config.worker_threads = 1;
  return config;
}

inline Properties props(std::initializer_list<std::pair<const std::string, PropertyValue>> list) {
  return Properties(list);
}

class GraphFixture {
 public:
  explicit GraphFixture(Config config = small_config()) : config_(config), path_(dir_.file("graph.db")) {
    open();
  }

  db::GraphDB& db() { return *db_; }
  db::GraphDB* operator->() { return db_.get(); }
  const std::string& path() const { return path_; }
  const Config& config() const { return config_; }
  const TempDir& dir() const { return dir_; }

  // Node and edge creation that fails the running test (and returns 0) when the engine refuses.
  NodeId add_node(std::vector<std::string> labels = {}, Properties properties = {}) {
    Node node;
    node.labels = std::move(labels);
    node.properties = std::move(properties);
    auto id = db_->add_node(std::move(node));
    if (!id) {
      ADD_FAILURE() << "add_node failed: " << id.error().display();
      return 0;
    }
    return *id;
  }
  EdgeId add_edge(NodeId source, NodeId target, std::string type = "LINKS", Properties properties = {}) {
    Edge edge;
    edge.source_node_id = source;
    edge.target_node_id = target;
    edge.type_name = std::move(type);
    edge.properties = std::move(properties);
    auto id = db_->add_edge(std::move(edge));
    if (!id) {
      ADD_FAILURE() << "add_edge failed: " << id.error().display();
      return 0;
    }
    return *id;
  }

  // Drops the engine without a checkpoint (committed work survives in the log) and opens the
  // file again, as a restart of the process would.
  void reopen() {
    close();
    open();
  }
  void close() { db_.reset(); }
  void open() {
    auto opened = db::GraphDB::open_with_config(path_, config_);
    if (!opened) {
      ADD_FAILURE() << "open failed: " << opened.error().display();
      return;
    }
    db_ = std::move(*opened);
  }
  bool is_open() const { return db_ != nullptr; }

 private:
  TempDir dir_;
  Config config_;
  std::string path_;
  std::unique_ptr<db::GraphDB> db_;
};

}  // namespace tandrel::testing
