// Private to this package: what runtime.cpp and live_view.cpp share. It
// includes the engine's headers, so only this package's .cpp files include
// it. Everything here runs on a runtime's own thread.
#pragma once

#include <jsapi.h>
#include <jsfriendapi.h>

#include <memory>

#include "internal/platform/js/js.h"

namespace nabix::js::detail {

// Whether the views of one scope may still be used.
struct ScopeToken {
  bool alive = true;
};

// What a live view holds in its private slot; freed when the view is
// finalised.
struct ViewHolder {
  MapPtr map;
  std::shared_ptr<ScopeToken> token;
};

// A new live view of `map` for the scope of `token`; null with an exception
// pending on failure.
JSObject* NewLiveView(JSContext* cx, MapPtr map, std::shared_ptr<ScopeToken> token);
// The holder of a live view; null for any other object.
ViewHolder* AsLiveView(JSObject* obj);

// Throws the TypeError `message`; returns false for the caller to return.
bool ThrowTypeError(JSContext* cx, const char* message);

// Host->script. With a token, maps become live views of that scope;
// without, plain objects holding copies.
bool ToScript(JSContext* cx, const HostValue& value, const std::shared_ptr<ScopeToken>& token,
              int depth, JS::MutableHandleValue out);
// Script->host; false with a TypeError pending at a cycle or past kMaxDepth,
// or with whatever a getter raised.
bool ToHost(JSContext* cx, JS::HandleValue value, HostValue* out);
// The text of a string.
std::string Utf8(JSContext* cx, JSString* str);
// True when `map` can be reached from `value`.
bool Reaches(const HostValue& value, const Map* map, int depth = 0);

}  // namespace nabix::js::detail
