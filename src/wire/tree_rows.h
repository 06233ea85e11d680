// Writing an element tree straight from the JSON value the page JavaScript
// returned, without reading it into nodes first: the tree is checked (and
// its client references listed) in one walk, then written in a second. The
// text is the same as that of the nodes parse_rsc_tree reads from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/rsc_tree.h"
#include "util/json.h"
#include "util/json_tape.h"
#include "util/result.h"

namespace kelp::wire {

// Ids of the client references in a tree, in tree order; views into the tree.
using TreeReferenceIds = std::vector<std::string_view>;

// Client component id -> the reference to its import row ("$L4").
using EmittedModules = std::map<std::string, std::string, std::less<>>;

// Checks `tree` as parse_rsc_tree reads it: the same errors, the first one
// met wins.
Result<TreeReferenceIds, std::string> check_rsc_tree(const json::Value& tree);

// Appends a checked tree; references resolve against `emitted`. With
// `generate_keys`, an element key that is the number 0 is written as a made
// one, "element-<milliseconds>-<nine base-36 digits>" (the form the
// traversal itself makes), one time reading for the whole tree.
void append_rsc_tree(std::string& out, const json::Value& tree, const EmittedModules& emitted,
                     bool generate_keys = false);

// The same over an indexed text, for tree entry `tree`. Nullopt when the
// tree does not pass, or needs a value the tape does not show as written
// (an escaped element type or key): the parsed form then reads it.
std::optional<TreeReferenceIds> check_rsc_tree(const json::Tape& tape, std::uint32_t tree);
void append_rsc_tree(std::string& out, const json::Tape& tape, std::uint32_t tree, const EmittedModules& emitted,
                     bool generate_keys = false);

// The two shapes of an element: ["$", type, key, props] and an object with
// "$$typeof" and "type". `v` must be an array or an object respectively.
bool is_element_array(const json::Value& v);
bool is_element_object(const json::Value& v);

// A key, or null.
void append_element_key(std::string& out, std::optional<std::string_view> key);

// True for "path#export" with exactly one "#".
bool is_module_reference(std::string_view id);

// A reference with no import row: logs why and writes a div in its place.
void append_unresolved_reference(std::string& out, std::string_view id, std::optional<std::string_view> key,
                                 const PropsMap& props);

}  // namespace kelp::wire
