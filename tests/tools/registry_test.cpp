/*
 * Tests how ToolRegistry stores, finds and lists tools. Each test fills a fresh registry with
 * small fake tools, then checks lookups by pointer and listings by schema. Because the fakes share
 * one class and differ just in name, deferred flag and description, a test can tell two tools of
 * the same name apart by their description.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tessaron::tools {
namespace registry_test {

using nlohmann::json;

class NamedTool : public Tool {
 public:
  NamedTool(std::string name, bool deferred = false, std::string description = "d")
      : name_(std::move(name)), deferred_(deferred), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  json parameters() const override { return json::object(); }
  bool deferred() const override { return deferred_; }
  // Ignores its arguments and echoes the description, so a result shows which instance ran.
  ToolResult execute(const json&, const ToolContext&) const override {
    return ToolResult::text(description_);
  }

 private:
  std::string name_;
  bool deferred_;
  std::string description_;
};

std::shared_ptr<Tool> make(std::string name, bool deferred = false, std::string description = "d") {
  return std::make_shared<NamedTool>(std::move(name), deferred, std::move(description));
}

// The listings have no order; compare them as sorted dumps.
std::vector<std::string> as_set(const std::vector<json>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.dump());
  // Duplicates survive the sort, so a tool listed twice makes the comparison fail.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the expected side with tool_to_schema, so these comparisons check which tools are listed,
// not what a schema contains.
std::vector<std::string> as_set(const std::vector<std::shared_ptr<Tool>>& tools) {
  std::vector<json> schemas;
  for (const auto& t : tools) schemas.push_back(tool_to_schema(*t));
  return as_set(schemas);
}

TEST(ToolRegistry, EmptyRegistryListsNothing) {
  ToolRegistry registry;
  EXPECT_TRUE(registry.to_schemas().empty());
  EXPECT_TRUE(registry.to_static_schemas().empty());
  EXPECT_TRUE(registry.to_deferred_schemas().empty());
  EXPECT_EQ(registry.get("read"), nullptr);
}

TEST(ToolRegistry, RegisteringANameAgainReplacesAndReleases) {
  ToolRegistry registry;
  auto first = make("read", false, "first");
  std::weak_ptr<Tool> first_alive = first;
  auto second = make("read", false, "second");
  // Moving hands over the test's only strong reference, so the weak pointer can expire once the
  // registry drops the tool. The second is passed as a copy because its pointer is compared below.
  registry.register_tool(std::move(first));
  registry.register_tool(second);
  EXPECT_TRUE(first_alive.expired());
  EXPECT_EQ(registry.get("read"), second);
  // An assertion that stops the test, since the next line indexes element 0.
  ASSERT_EQ(registry.to_schemas().size(), 1u);
  EXPECT_EQ(registry.to_schemas()[0]["description"], "second");
}

TEST(ToolRegistry, RegisterAllKeepsTheLaterOfTwoNames) {
  ToolRegistry registry;
  auto later = make("a", false, "later");
  registry.register_all({make("a", false, "earlier"), make("b"), later});
  EXPECT_EQ(registry.get("a"), later);
  EXPECT_NE(registry.get("b"), nullptr);
  // Three tools went in, two of them named "a", so two entries remain.
  EXPECT_EQ(registry.to_schemas().size(), 2u);
}

TEST(ToolRegistry, LookupIsExact) {
  ToolRegistry registry;
  registry.register_tool(make("read"));
  struct Case {
    const char* name;
    bool found;
  };
  // The near misses rule out case folding, trimming and prefix matching in either direction.
  const Case cases[] = {{"read", true},   {"Read", false}, {"", false},
                        {"read ", false}, {"rea", false},  {"reads", false}};
  for (const auto& c : cases) EXPECT_EQ(registry.get(c.name) != nullptr, c.found) << c.name;

  registry.register_tool(make(""));
  EXPECT_NE(registry.get(""), nullptr);
}

TEST(ToolRegistry, NullToolIsIgnored) {
  ToolRegistry registry;
  registry.register_tool(nullptr);
  // The null comes first, to show that it doesn't end the batch: "a" is still registered.
  registry.register_all({nullptr, make("a")});
  EXPECT_EQ(registry.to_schemas().size(), 1u);
}

TEST(ToolRegistry, ListingsSplitByDeferred) {
  ToolRegistry registry;
  auto a = make("A", false);
  auto b = make("B", true);
  auto c = make("C", false);
  registry.register_all({a, b, c});
  EXPECT_EQ(as_set(registry.to_static_schemas()), as_set({a, c}));
  EXPECT_EQ(as_set(registry.to_deferred_schemas()), as_set({b}));
  EXPECT_EQ(as_set(registry.to_schemas()), as_set({a, b, c}));
}

TEST(ToolRegistry, ToolsOutliveTheRegistry) {
  std::shared_ptr<Tool> kept;
  {
    ToolRegistry registry;
    registry.register_tool(make("read", false, "kept"));
    // Shares ownership before the scope ends, so the tool survives the registry's destruction.
    kept = registry.get("read");
  }
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->execute(json::object(), ToolContext{}), ToolResult::text("kept"));
}

}  // namespace registry_test
}  // namespace tessaron::tools
