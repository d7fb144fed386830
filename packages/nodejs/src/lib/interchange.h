#pragma once
// TandrelDB methods that move a graph in and out: exportGraph, importGraph and backup.

#include <node_api.h>

#include <vector>

namespace tandrel::node {

// Appended to the database class's methods.
std::vector<napi_property_descriptor> interchange_methods();

}  // namespace tandrel::node
