#pragma once
// Hand-built graphs for the query tests, written as text so that a table row shows its graph:
// "A>B:T1 B>C D" creates nodes A, B, C, D (in order of first mention), then edge e1 A->B of
// type T1 and e2 B->C of the default type "LINKS". Results are compared as names ("C B"), so a
// failing row prints what it got in the same words. The name "Z" stands for a missing node.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/graph_fixture.h"

namespace tandrel::testing {

using LabelMap = std::map<std::string, std::vector<std::string>>;
using PropertyMap = std::map<std::string, Properties>;

class QueryGraph {
 public:
  explicit QueryGraph(std::string_view spec, LabelMap labels = {}, PropertyMap properties = {},
                      Config config = small_config())
      : fx_(config) {
    std::vector<std::pair<std::string, std::string>> ends;
    std::vector<std::string> types;
    std::istringstream in{std::string(spec)};
    std::string token;
    while (in >> token) {
      std::string type = "LINKS";
      if (auto colon = token.find(':'); colon != std::string::npos) {
        type = token.substr(colon + 1);
        token.resize(colon);
      }
      auto arrow = token.find('>');
      if (arrow == std::string::npos) {
        mention(token);
        continue;
      }
      ends.emplace_back(token.substr(0, arrow), token.substr(arrow + 1));
      types.push_back(type);
      mention(ends.back().first);
      mention(ends.back().second);
    }
    for (const auto& name : order_) {
      ids_[name] = fx_.add_node(labels[name], properties[name]);
      names_[ids_[name]] = name;
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      edges_.push_back(fx_.add_edge(ids_[ends[i].first], ids_[ends[i].second], types[i]));
    }
  }

  db::GraphDB& db() { return fx_.db(); }
  GraphFixture& fixture() { return fx_; }

  static constexpr NodeId kMissing = 9999;

  NodeId id(const std::string& name) const {
    auto it = ids_.find(name);
    return it == ids_.end() ? kMissing : it->second;
  }
  std::vector<NodeId> ids(std::string_view names) const {
    std::vector<NodeId> out;
    std::istringstream in{std::string(names)};
    std::string name;
    while (in >> name) out.push_back(id(name));
    return out;
  }
  // Edge k of the graph text, counting from 1 as in "e1".
  EdgeId edge(std::size_t k) const { return edges_.at(k - 1); }

  std::string name(NodeId id) const {
    if (id == kMissing) return "Z";
    auto it = names_.find(id);
    return it == names_.end() ? "#" + std::to_string(id) : it->second;
  }
  std::string names(const std::vector<NodeId>& ids) const {
    std::string out;
    for (NodeId id : ids) out += (out.empty() ? "" : " ") + name(id);
    return out;
  }
  // For results whose order is unspecified.
  std::string sorted_names(const std::vector<NodeId>& ids) const {
    std::vector<std::string> list;
    for (NodeId id : ids) list.push_back(name(id));
    std::sort(list.begin(), list.end());
    std::string out;
    for (const auto& n : list) out += (out.empty() ? "" : " ") + n;
    return out;
  }
  std::string edge_names(const std::vector<EdgeId>& ids) const {
    std::string out;
    for (EdgeId id : ids) {
      auto it = std::find(edges_.begin(), edges_.end(), id);
      std::string n = it == edges_.end() ? "#" + std::to_string(id) : "e" + std::to_string(it - edges_.begin() + 1);
      out += (out.empty() ? "" : " ") + n;
    }
    return out;
  }

 private:
  void mention(const std::string& name) {
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  }

  GraphFixture fx_;
  std::vector<std::string> order_;
  std::map<std::string, NodeId> ids_;
  std::map<NodeId, std::string> names_;
  std::vector<EdgeId> edges_;
};

// Runs `work` (a sequence of `_internal` calls) as one explicit transaction, so that large
// fixtures cost one commit instead of one per record.
template <class Work>
void in_transaction(db::GraphDB& db, Work&& work) {
  auto tx = db.allocate_tx_id();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(db.enter_transaction(*tx).ok());
  db.start_recording();
  work();
  db.header_mut().last_committed_tx_id = *tx;
  ASSERT_TRUE(db.write_header().ok());
  auto committed = db.commit_to_wal(*tx, db.take_recent_dirty_pages());
  ASSERT_TRUE(committed.ok()) << committed.error().display();
  db.stop_recording();
  db.clear_active_transaction();
}

// A chain 1 -> 2 -> ... -> n built in one transaction; returns the node ids in chain order.
// Records are padded so that a page holds few of them: placing a record looks at every slot
// of the page, and fuller pages make building a long chain needlessly slow.
inline std::vector<NodeId> build_chain(db::GraphDB& db, std::size_t n) {
  std::vector<NodeId> ids;
  const auto pad = PropertyValue::String(std::string(300, 'p'));
  Node padded;
  padded.properties.emplace("pad", pad);
  in_transaction(db, [&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto id = db.add_node_internal(padded);
      ASSERT_TRUE(id.ok()) << id.error().display();
      ids.push_back(*id);
    }
    for (std::size_t i = 0; i + 1 < n; ++i) {
      Edge edge;
      edge.source_node_id = ids[i];
      edge.target_node_id = ids[i + 1];
      edge.type_name = "NEXT";
      edge.properties.emplace("pad", pad);
      auto added = db.add_edge_internal(std::move(edge));
      ASSERT_TRUE(added.ok()) << added.error().display();
    }
  });
  return ids;
}

}  // namespace tandrel::testing
