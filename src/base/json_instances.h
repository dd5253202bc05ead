#pragma once

// nlohmann::json's own code, compiled once. Every compiler run of a target
// that links tessaron_base reads this header first (the compile option is
// set in src/base/CMakeLists.txt): the declarations below tell it not to
// generate these classes' member functions, which json_instances.cpp
// instantiates once for the whole program. Without them each compiler run
// that uses a JSON value generated, sanitized and wrote the same members
// again, and the sanitizers' data of every such copy stayed in the test
// programs. See docs/architecture.md, "What the test build costs".
//
// Only what every module uses is listed: the value itself, its array and
// object containers, the const iterator, the writer, and the reader for the
// two inputs the code parses (a std::string and a character range). Member
// templates (a conversion to or from some type) are still instantiated where
// they are used. Adding a class here changes no behaviour.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

extern template class nlohmann::basic_json<>;
extern template class std::vector<nlohmann::json>;
extern template class std::map<std::string, nlohmann::json, std::less<>>;
extern template class nlohmann::detail::iter_impl<const nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
