// The block renderers a plugin's first run registered, put into the
// document compiler's table.

#include "internal/compiler/tiptap.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/plugin/manager.h"
#include "internal/plugin/values.h"

namespace nabix::plugin {
namespace {

// The node as the script sees it: its JSON object, numbers as doubles.
Result<js::MapPtr> NodeObject(const compiler::PMNode& node) {
  auto parsed =
      json::Parse(json::MarshalOrdered(compiler::EncodeNode(node)), json::Numbers::kFloat64);
  if (!parsed.ok()) return parsed.error();
  js::HostValue value = FromJSON(*parsed);
  const js::MapPtr* map = value.AsMap();
  return map && *map ? *map : js::NewMap();
}

// Shares the sandbox, so a compile under way outlives a teardown.
compiler::BlockRendererFunc MakeBlockRenderer(std::shared_ptr<Sandbox> sandbox, std::string type) {
  return [sandbox = std::move(sandbox), type = std::move(type)](
             const compiler::PMNode& node,
             const compiler::ChildCompileFunc&) -> Result<compiler::Rendered> {
    auto object = NodeObject(node);
    if (!object.ok()) return object.error();
    auto html = sandbox->CallBlockRenderer(type, *object);
    if (!html.ok()) return html.error();
    return compiler::Rendered{.html = std::move(*html), .text = node.text};
  };
}

}  // namespace

void Manager::RegisterBlockRenderers(const std::string& id,
                                     const std::shared_ptr<Sandbox>& sandbox) {
  for (const std::string& type : sandbox->BlockRendererTypes()) {
    compiler_->RegisterBlockRenderer(type, MakeBlockRenderer(sandbox, type));
    block_renderers_by_plugin_[id].push_back(type);
    log::Printf("[Plugin:{}] Registered custom block renderer for '{}'\n", id, type);
  }
}

}  // namespace nabix::plugin
