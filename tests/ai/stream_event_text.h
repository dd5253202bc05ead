#pragma once

// One-line descriptions of stream events, so that tests can compare whole
// event sequences: "text Hello", "thinking x", "call t1", "use t1 read",
// "input t1 {\"a", "done", "error Stream error: Overloaded".

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ai/provider.h"

namespace tessaron::ai {

inline std::string describe(const StreamEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, TextDelta>) return "text " + e.text;
        if constexpr (std::is_same_v<T, ThinkingDelta>) return "thinking " + e.text;
        if constexpr (std::is_same_v<T, ToolCallStart>) return "call " + e.id;
        if constexpr (std::is_same_v<T, ToolUseStart>) return "use " + e.id + " " + e.name;
        if constexpr (std::is_same_v<T, ToolInputDelta>)
          return "input " + e.id + " " + e.partial_json;
        if constexpr (std::is_same_v<T, Done>) return "done";
        if constexpr (std::is_same_v<T, Error>) return "error " + e.error.display();
      },
      event);
}

}  // namespace tessaron::ai
