// The JSON form of document trees.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/compiler/tiptap.h"
#include "internal/platform/text/text.h"

namespace nabix::compiler {
namespace {

// The default branch takes the numeric kinds, so 3 and 2.5 are both reported as "number".
const char* KindName(const json::Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

Error Mismatch(const json::Value& v, std::string_view field) {
  return errors::Errorf(errors::Kind::kInvalid, "cannot unmarshal {} into {}", KindName(v), field);
}

// The member named `key`: exact first, else the first ignoring case.
const json::Value* Member(const json::Value& object, std::string_view key) {
  // The result points into `object` and is valid only while that value lives unchanged. The scan
  // that ignores case runs only after the exact lookup fails, so {"Type": "a", "type": "b"} yields
  // "b" for the key "type".
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (text::EqualFold(m.key(), key)) return &*m;
  }
  return nullptr;
}

// A missing or null member is success and leaves `out` as it was, which for a freshly made node or
// mark is the empty string. An Error that tests true means failure; the empty one means success.
Error ReadString(const json::Value& object, std::string_view key, std::string_view field,
                 std::string& out) {
  const json::Value* v = Member(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Mismatch(*v, field);
  out = v->get<std::string>();
  return {};
}

// The object is copied into the new attributes, so the decoded tree does not depend on the parsed
// input. An empty object ends up as null attributes, the same as a missing one.
Error ReadAttrs(const json::Value& object, std::string_view field, Attrs& out) {
  const json::Value* v = Member(object, "attrs");
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return Mismatch(*v, field);
  out = MakeAttrs(*v);
  return {};
}

}  // namespace

// Each work item pairs an input value with the node slot already made for it, so filling a slot
// also completes its place in the tree. An error returns at once and the partly built tree is
// dropped.
Result<PMNode> DecodeNode(const json::Value& value) {
  PMNode root;
  struct Work {
    const json::Value* in;
    PMNode* out;
  };
  std::vector<Work> pending{{&value, &root}};
  while (!pending.empty()) {
    const Work work = pending.back();
    pending.pop_back();
    const json::Value& in = *work.in;
    PMNode& out = *work.out;
    // A null node keeps its default-made slot, so "content": [null] still gives one empty child
    // and later siblings keep their positions.
    if (in.is_null()) continue;
    if (!in.is_object()) return Mismatch(in, "PMNode");
    if (Error err = ReadString(in, "type", "PMNode.type", out.type); err) return err;
    if (Error err = ReadString(in, "text", "PMNode.text", out.text); err) return err;
    if (Error err = ReadAttrs(in, "PMNode.attrs", out.attrs); err) return err;
    if (const json::Value* marks = Member(in, "marks"); marks != nullptr && !marks->is_null()) {
      if (!marks->is_array()) return Mismatch(*marks, "PMNode.marks");
      // One mark is made per entry up front; a null entry therefore stays as an empty mark instead
      // of shifting the others.
      out.marks.resize(marks->size());
      for (size_t i = 0; i < marks->size(); ++i) {
        const json::Value& m = (*marks)[i];
        if (m.is_null()) continue;
        if (!m.is_object()) return Mismatch(m, "PMMark");
        if (Error err = ReadString(m, "type", "PMMark.type", out.marks[i].type); err) return err;
        if (Error err = ReadAttrs(m, "PMMark.attrs", out.marks[i].attrs); err) return err;
      }
    }
    if (const json::Value* content = Member(in, "content");
        content != nullptr && !content->is_null()) {
      if (!content->is_array()) return Mismatch(*content, "PMNode.content");
      // Sized once, so the addresses handed to the work list stay valid.
      out.content.resize(content->size());
      // Pushed last to first because the list is popped from its end: for [A, B], A and its whole
      // subtree are decoded before B. When several nodes are malformed, the error is thus the
      // first in document order.
      for (size_t i = content->size(); i-- > 0;) {
        pending.push_back({&(*content)[i], &out.content[i]});
      }
    }
  }
  return root;
}

// Works like DecodeNode in the other direction: each item pairs a node with the JSON slot to
// overwrite. The list only borrows pointers into `node`, which must not change during the call.
json::OrderedValue EncodeNode(const PMNode& node) {
  json::OrderedValue root;
  std::vector<std::pair<const PMNode*, json::OrderedValue*>> pending{{&node, &root}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    json::OrderedValue& out = *to;
    out = json::OrderedValue::object();
    out["type"] = from->type;
    if (from->attrs && !from->attrs->empty()) out["attrs"] = json::OrderedValue(*from->attrs);
    if (!from->content.empty()) {
      // The array goes in before marks and text because an ordered object keeps its insertion
      // order. Its slots start as nulls, and each becomes an object when its child is popped.
      out["content"] = json::OrderedValue::array();
      out["content"].get_ref<json::OrderedValue::array_t&>().resize(from->content.size());
    }
    if (!from->marks.empty()) {
      json::OrderedValue marks = json::OrderedValue::array();
      for (const PMMark& mark : from->marks) {
        json::OrderedValue m = json::OrderedValue::object();
        m["type"] = mark.type;
        if (mark.attrs && !mark.attrs->empty()) m["attrs"] = json::OrderedValue(*mark.attrs);
        marks.push_back(std::move(m));
      }
      out["marks"] = std::move(marks);
    }
    if (!from->text.empty()) out["text"] = from->text;
    // Children are filled in later, into slots that no longer move.
    if (!from->content.empty()) {
      // The array was sized to the child count above, so slot i belongs to child i and none is
      // left null.
      json::OrderedValue::array_t& slots = out["content"].get_ref<json::OrderedValue::array_t&>();
      for (size_t i = from->content.size(); i-- > 0;) {
        pending.emplace_back(&from->content[i], &slots[i]);
      }
    }
  }
  return root;
}

json::OrderedValue TOCToJSON(const std::vector<TOCItem>& toc) {
  if (toc.empty()) return nullptr;
  json::OrderedValue items = json::OrderedValue::array();
  for (const TOCItem& item : toc) {
    // Three pairs that each start with a string make the JSON library build one object here, not a
    // nested array.
    items.push_back({{"level", item.level}, {"text", item.text}, {"id", item.id}});
  }
  return items;
}

}  // namespace nabix::compiler
