#include "core/yaml.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <spanstream>
#include <unordered_map>
#include <vector>

#include "core/binary.hpp"

namespace core::yaml {
namespace {

using tree::Node;

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
// An alias is a copy of its anchored node, so a few anchors that alias each other multiply; this
// bounds the tree they may grow into. A scalar counts once more for every kTextPerNode bytes of
// its text, so that copies of one long text are bounded as well as copies of many short ones.
constexpr std::size_t kMaxNodes = std::size_t{1} << 18;
constexpr std::size_t kTextPerNode = 64;

std::optional<SyntaxError::Location> location_of(const YAML::Mark& mark) {
  if (mark.is_null())
    return std::nullopt;
  return SyntaxError::Location{mark.line + 1, mark.column + 1};
}

// Builds the tree from the parser's events. The first refusal is kept and the remaining events
// are ignored.
class Builder final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents_ > 1)
      fail("more than one document", mark);
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (spend(1, mark))
      add(Node::null(), 1, anchor, mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // The parser knows every anchor it has seen; this one's node is still open.
    if (it == anchors_.end())
      return fail("alias inside the node it refers to", mark);
    if (spend(it->second.size, mark))
      add(it->second.node, it->second.size, 0, mark);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!binary::is_utf8(value))
      return fail("invalid UTF-8 text", mark);
    auto style = tag == "!" || tag == kStrTag ? Node::Style::Text : Node::Style::Plain;
    const std::size_t cost = 1 + value.size() / kTextPerNode;
    if (spend(cost, mark))
      add(Node::scalar(value, style), cost, anchor, mark);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::sequence(), anchor, mark);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::mapping(), anchor, mark);
  }
  void OnMapEnd() override { close(); }

  const std::optional<SyntaxError>& error() const { return error_; }

  std::expected<Node, SyntaxError> take() && {
    if (error_)
      return std::unexpected(std::move(*error_));
    return std::move(root_);
  }

 private:
  struct Open {
    Node node;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::size_t size = 1;            // nodes in this subtree so far
    std::optional<std::string> key;  // a mapping's key that waits for its value
  };
  struct Anchored {
    Node node;
    std::size_t size;
  };

  void fail(std::string message, const YAML::Mark& mark) {
    if (!error_)
      error_.emplace(std::move(message), location_of(mark));
  }

  bool spend(std::size_t nodes, const YAML::Mark& mark) {
    total_ += nodes;
    if (total_ > kMaxNodes)
      fail("too many nodes once aliases are expanded", mark);
    return !error_;
  }

  void open(Node container, YAML::anchor_t anchor, const YAML::Mark& mark) {
    spend(1, mark);
    open_.push_back({std::move(container), anchor, mark, 1, std::nullopt});
  }

  void close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    add(std::move(done.node), done.size, done.anchor, done.mark);
  }

  // Places a finished node into the innermost open container, or makes it the root.
  void add(Node node, std::size_t size, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (error_)
      return;
    if (anchor != 0)
      anchors_.insert_or_assign(anchor, Anchored{node, size});
    if (open_.empty()) {
      root_ = std::move(node);
      return;
    }
    Open& parent = open_.back();
    parent.size += size;
    if (parent.node.is_sequence()) {
      parent.node.items().push_back(std::move(node));
    } else if (!parent.key) {
      if (!node.is_scalar())
        return fail("a mapping key must be a scalar", mark);
      parent.key = node.text();
    } else {
      parent.node.members().emplace_back(std::move(*parent.key), std::move(node));
      parent.key.reset();
    }
  }

  Node root_;
  std::vector<Open> open_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
  std::size_t total_ = 0;
  int documents_ = 0;
  std::optional<SyntaxError> error_;
};

}  // namespace

std::string SyntaxError::text() const {
  if (!location_)
    return message_;
  return fmt::format("{} at line {} column {}", message_, location_->line, location_->column);
}

std::string SyntaxError::debug() const {
  if (!location_)
    return fmt::format("Syntax {{ message: {:?} }}", message_);
  return fmt::format("Syntax {{ message: {:?}, line: {}, column: {} }}", message_, location_->line,
                     location_->column);
}

std::expected<tree::Node, SyntaxError> parse(std::string_view text) {
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  Builder builder;
  // yaml-cpp reports its refusals as exceptions; they stop here. A refusal of the builder came
  // earlier in the text than anything the parser throws after it.
  try {
    YAML::Parser parser(in);
    while (!builder.error() && parser.HandleNextDocument(builder)) {
    }
  } catch (const YAML::DeepRecursion& e) {
    return std::unexpected(
        builder.error().value_or(SyntaxError("nesting is too deep", location_of(e.mark))));
  } catch (const YAML::Exception& e) {
    return std::unexpected(builder.error().value_or(SyntaxError(e.msg, location_of(e.mark))));
  }
  return std::move(builder).take();
}

}  // namespace core::yaml
