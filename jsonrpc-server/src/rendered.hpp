#pragma once
// A published message with its JSON text, rendered by the first reader that asks for it and then shared by
// every reader of the same value (the pumps of a latest-value cell's subscribers). Private to the areas.
//   util::watch::Watch<Rendered<KinData>> cell{Rendered<KinData>(KinData{})};
//   const std::string* text = cell.borrow()->json();   // nullptr when the writer refused the message
#include <google/protobuf/message.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace jsonrpc_server::rendered {

/// The message's JSON text as the JSON mapping writes it; the writer's error text on failure.
struct Text {
  bool ok = false;
  std::string text;  ///< the JSON text, or the error text when !ok
};
Text render(const google::protobuf::Message& m);

template <class M>
class Rendered {
 public:
  explicit Rendered(M msg) : msg_(std::move(msg)), cache_(std::make_shared<Cache>()) {}

  const M& msg() const noexcept { return msg_; }
  /// The text, rendered on the first call. Thread: any.
  const Text& json() const {
    std::call_once(cache_->once, [this] { cache_->text = render(msg_); });
    return cache_->text;
  }

 private:
  struct Cache {
    std::once_flag once;
    Text text;
  };
  M msg_;
  std::shared_ptr<Cache> cache_;
};

}  // namespace jsonrpc_server::rendered
