// The RSC element tree as the native side holds it: what the page JavaScript
// returns, read into node kinds, and what the payload serializer writes.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/json.h"

namespace kelp::wire {

// Prop name -> JSON value. Objects keep their members in insertion order, so
// payloads are written in the order the page JavaScript produced.
using PropsMap = json::Object;

struct RscTreeNode {
  struct Null {};

  struct Text {
    std::string text;
  };

  struct Element {
    std::string type;
    std::optional<std::string> key;
    std::optional<PropsMap> props;                   // none when nothing is left but children
    std::optional<std::vector<RscTreeNode>> children;  // none when there was no "children"
  };

  struct ClientReference {
    std::string id;
    std::optional<std::string> key;
    PropsMap props;  // unchanged, "children" included
  };

  struct List {
    std::vector<RscTreeNode> items;
  };

  // Booleans, numbers and objects that are not elements.
  struct Raw {
    json::Value value;
  };

  std::variant<Null, Text, Element, ClientReference, List, Raw> node;
};

}  // namespace kelp::wire
