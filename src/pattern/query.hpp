#pragma once
// The query-string parser the list filters read: pairs in order, each key and value
// percent-decoded on its own ("+" stays "+"), the first pair of a key wins.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::query {

class Query {
 public:
  // `raw`: the text after the first "?" of the request target.
  explicit Query(std::string_view raw);
  // The value of the first pair whose decoded key equals `key` byte for byte.
  std::optional<std::string_view> get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

}  // namespace tarvex::query
